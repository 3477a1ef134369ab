#pragma once
// The client side of the WebSocket opening handshake (RFC 6455), done by
// hand over a plain TCP socket: the load client never sends a frame, so it
// needs nothing else of a WebSocket library, and doing it by hand keeps
// every connection a bare socket and a buffer.

#include <boost/uuid/detail/sha1.hpp>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace qc::loadclient {

inline std::string base64(const unsigned char* p, std::size_t n) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (n - i == 1) {
        std::uint32_t v = std::uint32_t{p[i]} << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (n - i == 2) {
        std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// A fresh Sec-WebSocket-Key: 16 random bytes in base64.
inline std::string make_ws_key(std::mt19937_64& rng) {
    unsigned char raw[16];
    for (int i = 0; i < 16; i += 8) {
        std::uint64_t r = rng();
        for (int j = 0; j < 8; ++j) raw[i + j] = static_cast<unsigned char>(r >> (8 * j));
    }
    return base64(raw, 16);
}

// base64(SHA-1(key + the RFC's GUID)), what the server must answer.
inline std::string ws_accept_for(std::string_view key) {
    static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    boost::uuids::detail::sha1 h;
    h.process_bytes(key.data(), key.size());
    h.process_bytes(kGuid.data(), kGuid.size());
    boost::uuids::detail::sha1::digest_type d;
    h.get_digest(d);
    unsigned char raw[20];
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j) raw[i * 4 + j] = static_cast<unsigned char>(d[i] >> (24 - 8 * j));
    return base64(raw, 20);
}

inline std::string upgrade_request(std::string_view host, std::string_view target, std::string_view key) {
    std::string r;
    r.reserve(256 + target.size());
    r += "GET ";
    r += target;
    r += " HTTP/1.1\r\nHost: ";
    r += host;
    r += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
    r += key;
    r += "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    return r;
}

inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

struct UpgradeResponse {
    int status = 0;
    std::string accept;  // value of sec-websocket-accept, if any
    std::string problem;  // empty when the head is well-formed
};

// Parses a response head (status line and headers, without the blank line).
inline UpgradeResponse parse_upgrade_response(std::string_view head) {
    UpgradeResponse r;
    std::size_t eol = head.find("\r\n");
    std::string_view status_line = head.substr(0, eol);
    if (status_line.size() < 12 || status_line.substr(0, 9) != "HTTP/1.1 ") {
        r.problem = "bad status line";
        return r;
    }
    for (std::size_t i = 9; i < 12; ++i) {
        char c = status_line[i];
        if (c < '0' || c > '9') {
            r.problem = "bad status code";
            return r;
        }
        r.status = r.status * 10 + (c - '0');
    }
    std::size_t at = eol == std::string_view::npos ? head.size() : eol + 2;
    while (at < head.size()) {
        std::size_t e = head.find("\r\n", at);
        std::string_view line = head.substr(at, e == std::string_view::npos ? head.size() - at : e - at);
        at = e == std::string_view::npos ? head.size() : e + 2;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        if (iequals(name, "sec-websocket-accept")) r.accept = std::string(value);
    }
    return r;
}

}  // namespace qc::loadclient
