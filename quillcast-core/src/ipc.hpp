#pragma once
// The translator link's framing: a 4-byte little-endian payload length, then
// the payload (one JSON event document). Frames follow one another with
// nothing in between.

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "error.hpp"
#include "event.hpp"
#include "event_decode.hpp"
#include "event_encode.hpp"

namespace qc::ipc {

// Largest accepted payload; a length of exactly this many bytes is accepted.
inline constexpr std::uint32_t MAX_FRAME_BYTES = 4194304;

// The peer closed the stream at a frame boundary (or inside a header).
struct EndOfStream {};

struct FrameError {
    enum class Kind { UnexpectedEof, InvalidData, Io } kind;
    std::string message;
};

// A payload of exactly L bytes, a clean end, or an error.
using FrameResult = std::variant<std::string, EndOfStream, FrameError>;

namespace detail {

inline std::string io_error_text(const boost::system::error_code& ec) {
    // Operating-system errors read as the system describes them followed by
    // " (os error N)", whichever error-code family carried them.
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category()) {
        return os_error_text(ec.value());
    }
    return error_code_text(ec);
}

}  // namespace detail

// Reads one frame from any Asio AsyncReadStream, straight into the header and
// into the payload buffer: there is no read-ahead, so nothing of the next
// frame is consumed. Never throws: every failure is a FrameError value.
//
// A header cut short by the end of the stream (after 0 to 3 of its bytes) is
// a clean end, since the peer never started a frame it could finish; the end
// of the stream inside a payload is "early eof". An oversized length is
// rejected before any payload byte is read.
template <class AsyncReadStream>
boost::asio::awaitable<FrameResult> read_frame(AsyncReadStream& stream) {
    namespace asio = boost::asio;
    std::array<unsigned char, 4> header{};
    {
        auto [ec, n] = co_await asio::async_read(stream, asio::buffer(header),
                                                 asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) {
            if (ec == asio::error::eof) co_return EndOfStream{};
            co_return FrameError{FrameError::Kind::Io, detail::io_error_text(ec)};
        }
    }
    const std::uint32_t len = static_cast<std::uint32_t>(header[0]) |
                              static_cast<std::uint32_t>(header[1]) << 8 |
                              static_cast<std::uint32_t>(header[2]) << 16 |
                              static_cast<std::uint32_t>(header[3]) << 24;
    if (len > MAX_FRAME_BYTES) {
        std::string msg = "frame ";
        msg += std::to_string(len);
        msg += " bytes exceeds MAX_FRAME_BYTES=";
        msg += std::to_string(MAX_FRAME_BYTES);
        co_return FrameError{FrameError::Kind::InvalidData, std::move(msg)};
    }
    std::string payload(len, '\0');
    if (len != 0) {
        auto [ec, n] = co_await asio::async_read(stream, asio::buffer(payload.data(), len),
                                                 asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) {
            if (ec == asio::error::eof) {
                co_return FrameError{FrameError::Kind::UnexpectedEof, "early eof"};
            }
            co_return FrameError{FrameError::Kind::Io, detail::io_error_text(ec)};
        }
    }
    co_return payload;
}

}  // namespace qc::ipc
