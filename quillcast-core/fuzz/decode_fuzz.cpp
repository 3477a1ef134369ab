// Any bytes as a translator document: decoding never crashes, and an event
// that decodes is written as valid UTF-8 JSON that decodes to an equal event
// and is written again to identical bytes. Any bytes as a general value:
// the same for the value reader and writer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "event_decode.hpp"
#include "event_encode.hpp"
#include "json_reader.hpp"

namespace {

bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned char c = *p;
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++p;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < n) return false;
        for (std::size_t i = 1; i < n; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (p[i] & 0x3F);
        }
        const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += n;
    }
    return true;
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string err;

    qc::Event ev;
    if (qc::decode_event(in, ev, err)) {
        const std::string text = qc::encode_event(ev);
        check(valid_utf8(text));
        qc::Event back;
        check(qc::decode_event(text, back, err));
        check(back == ev);
        check(qc::encode_event(back) == text);
    } else {
        // Every failure carries its position.
        check(err.find(" at line ") != std::string::npos);
    }

    qc::JsonValue v;
    if (qc::parse_json_value(in, v, err)) {
        std::string text;
        qc::encode_json_value(v, text);
        check(valid_utf8(text));
        qc::JsonValue back;
        check(qc::parse_json_value(text, back, err));
        check(back == v);
        std::string again;
        qc::encode_json_value(back, again);
        check(again == text);
    } else {
        check(err.find(" at line ") != std::string::npos);
    }
    return 0;
}
