/*
 * Turns a subscriber's wanted collections and DIDs into two hash sets, then tests each event
 * against them. build_filter splits every value at commas through add_pieces, which trims each
 * piece with trim_unicode_space; matches only looks up the event's DID and commit collection.
 */
#include "subscriber_filter.hpp"

namespace qc {
namespace {

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Length in bytes of the UTF-8 sequence that starts with this lead byte.
// Stray continuation bytes count as one byte so a scan always advances.
std::size_t sequence_length(unsigned char lead) noexcept {
    if (lead < 0x80) return 1;
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// Assembles the code point from the payload bits without checking the continuation markers;
// callers keep pos + len within s. Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t len) noexcept {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[pos + k]); };
    switch (len) {
        case 1: return b(0);
        case 2: return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default:
            return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
                   (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

// Example: " a, ,b,a" adds "a" and "b": the blank middle piece trims to empty, and the second "a"
// is already present. The piece after the last comma is found with npos and ends the loop.
void add_pieces(StringSet& set, std::string_view value) {
    while (true) {
        const std::size_t comma = value.find(',');
        const std::string_view piece = trim_unicode_space(value.substr(0, comma));
        if (!piece.empty() && !set.contains(piece)) set.emplace(piece);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) noexcept {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const std::size_t len = sequence_length(static_cast<unsigned char>(s[begin]));
        // A sequence cut off by the end of s stops the trim instead of reading past it.
        if (begin + len > s.size() || !is_white_space(decode_at(s, begin, len))) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back over continuation bytes to the lead byte of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        const std::size_t len = sequence_length(static_cast<unsigned char>(s[start]));
        // A stray continuation byte, or a lead byte whose length does not reach exactly to end,
        // fails this test, so that character is kept and trimming stops.
        if (start + len != end || !is_white_space(decode_at(s, start, len))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

SubscriberFilter build_filter(const std::vector<std::string>& collections,
                              const std::vector<std::string>& dids) {
    SubscriberFilter f;
    for (const auto& v : collections) add_pieces(f.wanted_collections, v);
    for (const auto& v : dids) add_pieces(f.wanted_dids, v);
    return f;
}

bool matches(const SubscriberFilter& f, const Event& e) noexcept {
    // With both sets filled, an event must match both.
    if (!f.wanted_dids.empty() && !f.wanted_dids.contains(std::string_view(e.did))) return false;
    if (f.wanted_collections.empty()) return true;
    if (e.kind != EventKind::Commit || !e.commit) return false;
    return f.wanted_collections.contains(std::string_view(e.commit->collection));
}

}  // namespace qc
