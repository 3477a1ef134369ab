// Any byte stream through read_frame, delivered in chunks of sizes chosen by
// the input: frames come out exactly as they were framed, an oversized
// length stops the stream with nothing of its payload consumed, and the end
// of the stream is a clean end only at a frame boundary or inside a header.

// clang 14 cannot emit the function-type check of the undefined-behaviour
// sanitizer for coroutine frames ("Cannot represent a difference across
// sections"), so that one check is left out of this file's functions.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("function"))), apply_to = function)
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "ipc.hpp"

namespace {

namespace asio = boost::asio;

// An in-memory AsyncReadStream: each read_some returns the next chunk (at
// most the caller's buffer), with chunk sizes taken from a separate byte
// sequence; eof once the data is used up. Completions are posted, as a
// socket's would be.
class ChunkedStream {
public:
    using executor_type = asio::any_io_executor;

    ChunkedStream(executor_type ex, std::string_view data, std::string_view sizes)
        : ex_(std::move(ex)), data_(data), sizes_(sizes) {}

    executor_type get_executor() { return ex_; }
    std::size_t consumed() const { return pos_; }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBufferSequence& bufs) {
                boost::system::error_code ec;
                std::size_t n = 0;
                const std::size_t want = asio::buffer_size(bufs);
                if (want != 0) {
                    if (pos_ == data_.size()) {
                        ec = asio::error::eof;
                    } else {
                        std::size_t chunk = 1;
                        if (size_pos_ < sizes_.size()) {
                            chunk = 1 + static_cast<unsigned char>(sizes_[size_pos_++]) % 64;
                        } else {
                            chunk = 4096;
                        }
                        chunk = std::min({chunk, want, data_.size() - pos_});
                        n = asio::buffer_copy(bufs, asio::buffer(data_.data() + pos_, chunk));
                        pos_ += n;
                    }
                }
                asio::post(ex_, [h = std::move(handler), ec, n]() mutable { h(ec, n); });
            },
            token, buffers);
    }

private:
    executor_type ex_;
    std::string_view data_;
    std::string_view sizes_;
    std::size_t pos_ = 0;
    std::size_t size_pos_ = 0;
};

void check(bool ok) {
    if (!ok) std::abort();
}

std::uint32_t le32(std::string_view s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // First byte: how many bytes of chunk sizes follow; the rest is the
    // stream.
    if (size == 0) return 0;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::size_t nsizes = std::min<std::size_t>(static_cast<unsigned char>(in[0]) % 32, size - 1);
    const std::string_view sizes = in.substr(1, nsizes);
    const std::string_view stream_bytes = in.substr(1 + nsizes);

    asio::io_context io;
    ChunkedStream stream(io.get_executor(), stream_bytes, sizes);
    bool finished = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            std::size_t at = 0;  // where the next frame starts
            for (;;) {
                qc::ipc::FrameResult r = co_await qc::ipc::read_frame(stream);
                const std::size_t left = stream_bytes.size() - at;
                if (auto* payload = std::get_if<std::string>(&r)) {
                    check(left >= 4);
                    const std::uint32_t len = le32(stream_bytes, at);
                    check(len <= qc::ipc::MAX_FRAME_BYTES);
                    check(payload->size() == len && left - 4 >= len);
                    check(payload->compare(0, len, stream_bytes.substr(at + 4, len)) == 0);
                    at += 4 + len;
                    // No read-ahead: exactly this frame was consumed.
                    check(stream.consumed() == at);
                    continue;
                }
                if (std::holds_alternative<qc::ipc::EndOfStream>(r)) {
                    check(left < 4);
                    check(stream.consumed() == stream_bytes.size());
                } else {
                    const auto& e = std::get<qc::ipc::FrameError>(r);
                    check(left >= 4);
                    const std::uint32_t len = le32(stream_bytes, at);
                    if (e.kind == qc::ipc::FrameError::Kind::InvalidData) {
                        check(len > qc::ipc::MAX_FRAME_BYTES);
                        check(e.message == "frame " + std::to_string(len) +
                                               " bytes exceeds MAX_FRAME_BYTES=4194304");
                        // Nothing of the payload was read.
                        check(stream.consumed() == at + 4);
                    } else {
                        check(e.kind == qc::ipc::FrameError::Kind::UnexpectedEof);
                        check(e.message == "early eof");
                        check(len <= qc::ipc::MAX_FRAME_BYTES && left - 4 < len);
                    }
                }
                finished = true;
                co_return;
            }
        },
        asio::detached);
    io.run();
    check(finished);
    return 0;
}

#if defined(__clang__)
#pragma clang attribute pop
#endif
