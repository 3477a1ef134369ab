/*
 * Decodes UTF-8 one scalar value at a time and uses that single decoder to build five things: a
 * validity check, a lossy copy with U+FFFD, a double-quoted literal, and display and JSON
 * escapings appended to a caller's string. Every public function runs the same loop. It decodes at
 * the front of the view, emits output for the decoded value or for the ill-formed run, then drops
 * `d.len` bytes. Since `decode` never reports a length of zero, each step advances at least one
 * byte. An ill-formed run is reported as its maximal subpart, so one replacement or one group of
 * `\xNN` escapes covers exactly the bytes that could not continue.
 */
#include "text_escape.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace qc {
namespace {

struct Decoded {
    char32_t cp;      // meaningful only when ok
    std::size_t len;  // bytes consumed; for an ill-formed sequence its maximal subpart
    bool ok;
};

// Decodes one scalar value at the start of `s` (which is not empty). The
// ranges for the second byte exclude overlong forms, surrogates and values
// past U+10FFFF, so an ill-formed sequence stops at the first byte that
// cannot continue it and that byte starts the next attempt.
Decoded decode(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need;
    // `lo` and `hi` bound only the second byte; the loop resets them to 80..BF after it. For the
    // overlong E0 80 80, `lo` becomes A0, so the first 80 fails and the result is `{0,1,false}`.
    // Each following 80 then fails alone as a stray continuation byte.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Continuation bytes 80..BF, C0, C1 and F5..FF cannot start a sequence, so each is one
        // ill-formed byte.
        return {0, 1, false};
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        // A sequence cut off by the end of input consumes what is there. For example, a trailing
        // E2 82 gives length 2.
        if (i >= s.size()) return {0, i, false};
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < lo || b > hi) return {0, i, false};
        lo = 0x80;
        hi = 0xBF;
        // For E2 82 AC, `cp` starts at 2, becomes 0x82 after 82, and becomes 0x20AC after AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // `i` is now `need + 1`, which is the full sequence length.
    return {cp, i, true};
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

void append_unicode_escape(std::string& out, char32_t cp) {
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
}

// The UTF-8 encoding of U+FFFD.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

// Stops at the first ill-formed sequence; empty input is valid.
bool valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const Decoded d = decode(bytes);
        if (!d.ok) return false;
        bytes.remove_prefix(d.len);
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // This is only a starting capacity: a one-byte ill-formed run grows to three output bytes.
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const Decoded d = decode(bytes);
        if (d.ok) {
            out.append(bytes.substr(0, d.len));
        } else {
            out.append(kReplacement);
        }
        bytes.remove_prefix(d.len);
    }
    return out;
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    while (!text.empty()) {
        const Decoded d = decode(text);
        if (!d.ok) {
            // Each byte of the ill-formed run is escaped on its own. For example, a trailing E2 82
            // becomes `\xe2\x82`.
            for (std::size_t k = 0; k < d.len; ++k) {
                fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[k]));
            }
        } else {
            switch (d.cp) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\0': out += "\\0"; break;
                default:
                    if (is_control(d.cp)) {
                        append_unicode_escape(out, d.cp);
                    } else {
                        // Copies the original bytes of the scalar value, which are already
                        // well-formed.
                        out.append(text.substr(0, d.len));
                    }
            }
        }
        text.remove_prefix(d.len);
    }
    out.push_back('"');
    return out;
}

// Quotes and backslashes pass through unchanged; only control characters and ill-formed bytes are
// rewritten.
void append_display_escaped(std::string& out, std::string_view text) {
    while (!text.empty()) {
        const Decoded d = decode(text);
        if (!d.ok) {
            out.append(kReplacement);
        } else if (d.cp == '\n') {
            out += "\\n";
        } else if (d.cp == '\r') {
            out += "\\r";
        } else if (d.cp == '\t') {
            out += "\\t";
        } else if (is_control(d.cp)) {
            append_unicode_escape(out, d.cp);
        } else {
            out.append(text.substr(0, d.len));
        }
        text.remove_prefix(d.len);
    }
}

void append_json_escaped(std::string& out, std::string_view text) {
    while (!text.empty()) {
        const Decoded d = decode(text);
        if (!d.ok) {
            out.append(kReplacement);
        } else {
            switch (d.cp) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (d.cp < 0x20) {
                        fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<std::uint32_t>(d.cp));
                    } else {
                        out.append(text.substr(0, d.len));
                    }
            }
        }
        text.remove_prefix(d.len);
    }
}

}  // namespace qc
