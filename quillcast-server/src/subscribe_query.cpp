#include "subscribe_query.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <utility>

namespace qc {
namespace {

constexpr std::string_view kUnsupported = "unsupported value";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";
constexpr std::string_view kNotBool = "provided string was not `true` or `false`";

int hex_value(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// '+' is a space and %XX a byte; a '%' not followed by two hex digits stays
// as it is. The result is raw bytes, not yet checked as UTF-8.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < in.size() &&
                   hex_value(static_cast<unsigned char>(in[i + 1])) >= 0 &&
                   hex_value(static_cast<unsigned char>(in[i + 2])) >= 0) {
            out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                            hex_value(static_cast<unsigned char>(in[i + 2]))));
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool is_continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// Makes the bytes valid UTF-8: each maximal subpart of an ill-formed
// sequence (the longest prefix that could still have begun a well-formed
// character, or a single byte when there is none) becomes one U+FFFD.
std::string to_utf8_lossy(std::string bytes) {
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    // Fast path: most queries are plain ASCII or already valid.
    std::string out;
    bool rewriting = false;
    std::size_t copied_to = 0;  // bytes[0, copied_to) are already in out
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t width = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            width = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            width = 3;
            if (b0 == 0xE0) lo = 0xA0;       // no overlong forms
            else if (b0 == 0xED) hi = 0x9F;  // no surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            width = 4;
            if (b0 == 0xF0) lo = 0x90;       // no overlong forms
            else if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        }
        std::size_t good = 0;  // length of the valid prefix starting at i
        if (width != 0) {
            good = 1;
            if (i + 1 < n) {
                const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
                if (b1 >= lo && b1 <= hi) {
                    good = 2;
                    while (good < width && i + good < n &&
                           is_continuation(static_cast<unsigned char>(bytes[i + good]))) {
                        ++good;
                    }
                }
            }
        }
        if (width != 0 && good == width) {
            i += width;
            continue;
        }
        // Ill-formed: replace the maximal subpart (at least one byte).
        const std::size_t bad = good == 0 ? 1 : good;
        if (!rewriting) {
            out.reserve(n + 8);
            rewriting = true;
        }
        out.append(bytes, copied_to, i - copied_to);
        out.append(kReplacement);
        i += bad;
        copied_to = i;
    }
    if (!rewriting) return bytes;
    out.append(bytes, copied_to, n - copied_to);
    return out;
}

std::string decode_component(std::string_view in) { return to_utf8_lossy(percent_decode(in)); }

// Signed decimal with an optional sign, read left to right: the first
// character that is not a digit, or the first digit that leaves the range,
// decides the error.
std::variant<std::int64_t, std::string_view> parse_i64(std::string_view s) {
    bool negative = false;
    std::string_view digits = s;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        if (s.size() == 1) return kInvalidDigit;
        negative = s[0] == '-';
        digits = s.substr(1);
    }
    std::int64_t value = 0;
    for (const char ch : digits) {
        if (ch < '0' || ch > '9') return kInvalidDigit;
        const int d = ch - '0';
        if (negative) {
            if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) return kTooSmall;
            value = value * 10 - d;
        } else {
            if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) return kTooLarge;
            value = value * 10 + d;
        }
    }
    return value;
}

enum Key : std::size_t { kCollections, kDids, kCursor, kCompress, kRequireHello, kKeyCount };

constexpr std::array<std::string_view, kKeyCount> kKeyNames = {
    "wantedCollections", "wantedDids", "cursor", "compress", "requireHello"};

struct Occurrences {
    std::size_t first = 0;  // index of the piece where the key first appeared
    std::vector<std::string> values;
};

// Empty value gives none; repeated key is refused before its value is looked at.
std::optional<std::string_view> convert_bool(const std::vector<std::string>& values,
                                             std::optional<bool>& out) {
    if (values.size() > 1) return kUnsupported;
    const std::string& v = values.front();
    if (v.empty()) return std::nullopt;
    if (v == "true") out = true;
    else if (v == "false") out = false;
    else return kNotBool;
    return std::nullopt;
}

std::optional<std::string_view> convert_cursor(const std::vector<std::string>& values,
                                               std::optional<std::int64_t>& out) {
    if (values.size() > 1) return kUnsupported;
    const std::string& v = values.front();
    if (v.empty()) return std::nullopt;
    auto parsed = parse_i64(v);
    if (auto* err = std::get_if<std::string_view>(&parsed)) return *err;
    out = std::get<std::int64_t>(parsed);
    return std::nullopt;
}

}  // namespace

std::variant<SubscribeQuery, std::string> parse_subscribe_query(std::string_view query) {
    // Only the five known keys are kept; the others can never fail, so
    // dropping them does not change which key is reported first.
    std::array<std::optional<Occurrences>, kKeyCount> seen;
    std::size_t piece_index = 0;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        const std::string key = decode_component(piece.substr(0, eq));
        std::size_t k = 0;
        while (k < kKeyCount && kKeyNames[k] != key) ++k;
        if (k == kKeyCount) continue;
        auto& slot = seen[k];
        if (!slot) slot.emplace(Occurrences{piece_index++, {}});
        slot->values.push_back(eq == std::string_view::npos
                                   ? std::string{}
                                   : decode_component(piece.substr(eq + 1)));
    }

    // Convert in order of first occurrence; the first failure wins.
    std::array<std::size_t, kKeyCount> order{};
    std::size_t present = 0;
    for (std::size_t k = 0; k < kKeyCount; ++k) {
        if (seen[k]) order[present++] = k;
    }
    for (std::size_t a = 1; a < present; ++a) {
        for (std::size_t b = a; b > 0 && seen[order[b]]->first < seen[order[b - 1]]->first; --b) {
            std::swap(order[b], order[b - 1]);
        }
    }

    SubscribeQuery q;
    for (std::size_t idx = 0; idx < present; ++idx) {
        auto& occ = *seen[order[idx]];
        std::optional<std::string_view> err;
        switch (order[idx]) {
            case kCollections: q.wanted_collections = std::move(occ.values); break;
            case kDids: q.wanted_dids = std::move(occ.values); break;
            case kCursor: err = convert_cursor(occ.values, q.cursor); break;
            case kCompress: err = convert_bool(occ.values, q.compress); break;
            case kRequireHello: err = convert_bool(occ.values, q.require_hello); break;
            default: break;
        }
        if (err) return std::string(*err);
    }
    return q;
}

}  // namespace qc
