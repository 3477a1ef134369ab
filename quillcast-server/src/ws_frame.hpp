#pragma once
// Complete server-to-client WebSocket frames (RFC 6455), built once into one
// contiguous string so that the same bytes can be written to any number of
// sockets. Server frames are never masked; every message is one frame (FIN).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qc {

enum class WsOpcode : std::uint8_t { Text = 0x1, Binary = 0x2, Close = 0x8 };

// Header length for a payload of `n` bytes: 2, 4 (16-bit length) or 10
// (64-bit length).
std::size_t ws_header_size(std::size_t n);

// Appends the header of one unmasked FIN frame to `out`; returns its length.
std::size_t append_ws_header(std::string& out, WsOpcode op, std::size_t payload_len);

// Header followed by the payload.
std::string build_ws_frame(WsOpcode op, std::string_view payload);

// A Close frame with an empty payload: no status code, no reason.
inline constexpr std::string_view kCloseFrame{"\x88\x00", 2};

}  // namespace qc
