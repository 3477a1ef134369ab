/*
 * Builds RFC 6455 server frame headers. The first byte is FIN (0x80) with the opcode. The second
 * byte holds the length itself up to 125, or the marker 126 or 127 followed by a big-endian 16- or
 * 64-bit length. `ws_header_size` uses the same thresholds, so `build_ws_frame` can reserve the
 * exact size.
 */
#include "ws_frame.hpp"

namespace qc {

std::size_t ws_header_size(std::size_t n) {
    if (n <= 125) return 2;
    if (n <= 0xFFFF) return 4;
    return 10;
}

std::size_t append_ws_header(std::string& out, WsOpcode op, std::size_t n) {
    const std::size_t before = out.size();
    out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(op)));
    if (n <= 125) {
        out.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>((n >> 8) & 0xFF));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(static_cast<char>(127));
        const auto len = static_cast<std::uint64_t>(n);
        // For n = 70000, the bytes after 127 are 00 00 00 00 00 01 11 70.
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>((len >> shift) & 0xFF));
    }
    return out.size() - before;
}

std::string build_ws_frame(WsOpcode op, std::string_view payload) {
    std::string out;
    out.reserve(ws_header_size(payload.size()) + payload.size());
    append_ws_header(out, op, payload.size());
    out.append(payload);
    return out;
}

}  // namespace qc
