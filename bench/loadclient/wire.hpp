#pragma once
// What the load client reads off the wire, parsed in place: server
// WebSocket frame headers, the head of a zstd frame, and the two numbers a
// delivered event carries for the checks (its sequence number and time_us).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qc::loadclient {

struct FrameHeader {
    bool fin = false;
    bool masked = false;
    std::uint8_t rsv = 0;
    std::uint8_t opcode = 0;
    std::size_t header_len = 0;
    std::uint64_t payload_len = 0;
};

// Parses a frame header from `p[0..n)`. Returns false when more bytes are
// needed to know the header.
inline bool parse_frame_header(const unsigned char* p, std::size_t n, FrameHeader& h) {
    if (n < 2) return false;
    h.fin = (p[0] & 0x80) != 0;
    h.rsv = static_cast<std::uint8_t>((p[0] >> 4) & 0x7);
    h.opcode = p[0] & 0x0F;
    h.masked = (p[1] & 0x80) != 0;
    std::uint64_t len = p[1] & 0x7F;
    std::size_t hl = 2;
    if (len == 126) {
        if (n < 4) return false;
        len = (std::uint64_t{p[2]} << 8) | p[3];
        hl = 4;
    } else if (len == 127) {
        if (n < 10) return false;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
        hl = 10;
    }
    if (h.masked) hl += 4;
    h.header_len = hl;
    h.payload_len = len;
    return true;
}

// The fields of a zstd frame header that a subscriber relies on.
struct ZstdHead {
    bool valid = false;
    bool checksum = false;
    bool content_size = false;
    std::uint32_t dict_id = 0;
};

inline ZstdHead parse_zstd_head(const unsigned char* p, std::size_t n) {
    ZstdHead z;
    if (n < 5) return z;
    if (!(p[0] == 0x28 && p[1] == 0xB5 && p[2] == 0x2F && p[3] == 0xFD)) return z;
    unsigned fhd = p[4];
    unsigned fcs_flag = fhd >> 6;
    bool single_segment = (fhd >> 5) & 1;
    z.checksum = (fhd >> 2) & 1;
    unsigned did_flag = fhd & 3;
    z.content_size = fcs_flag != 0 || single_segment;
    std::size_t at = 5 + (single_segment ? 0 : 1);  // window descriptor
    std::size_t did_len = did_flag == 0 ? 0 : did_flag == 1 ? 1 : did_flag == 2 ? 2 : 4;
    if (n < at + did_len) return z;
    std::uint32_t id = 0;
    for (std::size_t i = 0; i < did_len; ++i) id |= std::uint32_t{p[at + i]} << (8 * i);
    z.dict_id = id;
    z.valid = true;
    return z;
}

// Reads a decimal integer (optional minus) starting at `p`; false if none.
inline bool read_int(const char* p, const char* end, std::int64_t& out) {
    bool neg = false;
    if (p < end && *p == '-') {
        neg = true;
        ++p;
    }
    if (p >= end || *p < '0' || *p > '9') return false;
    std::int64_t v = 0;
    while (p < end && *p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
    out = neg ? -v : v;
    return true;
}

inline const char* find(std::string_view hay, std::size_t from, std::string_view needle) {
    if (from >= hay.size()) return nullptr;
    return static_cast<const char*>(
        memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size()));
}

// Picks the sequence number and time_us out of an event's compact JSON
// text. The member order of the text is fixed (did, time_us, kind, then the
// payload), and inside a JSON string a quote is always escaped, so the
// first unescaped `"time_us":` is the event's own, the first `"rkey":"seq-`
// is the commit's key (rkey precedes record), and identity and account
// payloads open with their `seq`.
inline bool scan_event(std::string_view s, std::int64_t& seq, std::int64_t& time_us) {
    const char* end = s.data() + s.size();
    const char* t = find(s, 0, "\"time_us\":");
    if (!t) return false;
    t += 10;
    if (!read_int(t, end, time_us)) return false;
    std::size_t from = static_cast<std::size_t>(t - s.data());
    const char* k = find(s, from, ",\"kind\":\"");
    if (!k) return false;
    k += 9;
    from = static_cast<std::size_t>(k - s.data());
    if (end - k >= 7 && std::memcmp(k, "commit\"", 7) == 0) {
        const char* r = find(s, from, "\"rkey\":\"seq-");
        if (!r) return false;
        return read_int(r + 12, end, seq);
    }
    const char* q = find(s, from, ":{\"seq\":");
    if (!q) return false;
    return read_int(q + 8, end, seq);
}

}  // namespace qc::loadclient
