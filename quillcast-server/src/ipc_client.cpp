#include "ipc_client.hpp"

// g++ 12 with the sanitizers pairs the coroutine frame's class-specific
// operator delete with the global operator new and warns; Asio allocates and
// frees the frame with its own matching pair, so the warning is spurious.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <variant>

#include "ipc.hpp"
#include "logging.hpp"
#include "metrics.hpp"

namespace qc::ipc_client {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

namespace {

// The most events published before other handlers get a turn: well below
// the bus capacity (at least 1024) and the batch a subscriber takes at once.
constexpr std::size_t kPublishPerRound = 128;

constexpr std::size_t kSunPathLen = sizeof(sockaddr_un::sun_path);

// Builds the socket address; a leading NUL names a socket in the abstract
// namespace. The error texts are those users see in the `err` field.
bool make_address(const std::string& path, sockaddr_un& addr, socklen_t& len, std::string& error) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (!path.empty() && path[0] == '\0') {
        const std::size_t name_len = path.size() - 1;
        if (name_len >= kSunPathLen) {
            error = "abstract socket name must be shorter than SUN_LEN";
            return false;
        }
        std::memcpy(addr.sun_path + 1, path.data() + 1, name_len);
        len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_len);
        return true;
    }
    if (path.find('\0') != std::string::npos) {
        error = "paths must not contain interior null bytes";
        return false;
    }
    if (path.size() >= kSunPathLen) {
        error = "path must be shorter than SUN_LEN";
        return false;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

// Non-blocking connect: start it, wait until the socket is writable, then
// read the socket's pending error. On failure `error` holds the text.
asio::awaitable<bool> connect(Socket& socket, const std::string& path, std::string& error) {
    sockaddr_un addr;
    socklen_t len = 0;
    if (!make_address(path, addr, len, error)) co_return false;

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = os_error_text(errno);
        co_return false;
    }
    boost::system::error_code ec;
    socket.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        error = error_code_text(ec);
        co_return false;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) co_return true;
    if (errno != EINPROGRESS && errno != EAGAIN) {
        error = os_error_text(errno);
        co_return false;
    }
    auto [wait_ec] = co_await socket.async_wait(Socket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (wait_ec) {
        error = error_code_text(wait_ec);
        co_return false;
    }
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) so_error = errno;
    if (so_error != 0) {
        error = os_error_text(so_error);
        co_return false;
    }
    co_return true;
}

void close_quietly(Socket& socket) {
    boost::system::error_code ignored;
    socket.close(ignored);
}

// The translator's frames (a 4-byte little-endian length, then the payload)
// taken out of a buffer that is filled by large reads. Only the bytes of the
// frame in progress are ever moved, and only to make room for the rest of it.
class FrameBuffer {
public:
    enum class Next { Frame, NeedMore, Invalid };

    FrameBuffer() : buf_(kReadSize, '\0') {}

    // The next complete frame's payload (valid until the next free_space()),
    // NeedMore, or Invalid with the reason in `error` for a length beyond
    // the limit (refused as soon as the length is known).
    Next next(std::string_view& payload, std::string& error) {
        const std::size_t avail = end_ - begin_;
        if (avail < 4) return Next::NeedMore;
        const auto* h = reinterpret_cast<const unsigned char*>(buf_.data() + begin_);
        const std::uint32_t len = static_cast<std::uint32_t>(h[0]) | static_cast<std::uint32_t>(h[1]) << 8 |
                                  static_cast<std::uint32_t>(h[2]) << 16 | static_cast<std::uint32_t>(h[3]) << 24;
        if (len > ipc::MAX_FRAME_BYTES) {
            error = "frame " + std::to_string(len) + " bytes exceeds MAX_FRAME_BYTES=" +
                    std::to_string(ipc::MAX_FRAME_BYTES);
            return Next::Invalid;
        }
        if (avail - 4 < len) {
            wanted_ = 4 + static_cast<std::size_t>(len);
            return Next::NeedMore;
        }
        payload = std::string_view(buf_.data() + begin_ + 4, len);
        begin_ += 4 + static_cast<std::size_t>(len);
        wanted_ = 0;
        return Next::Frame;
    }

    // Room for the next read, after moving the unfinished frame to the front
    // (and growing the buffer if that frame is larger than it).
    asio::mutable_buffer free_space() {
        if (begin_ == end_) {
            begin_ = end_ = 0;
        } else if (buf_.size() - end_ < kMinRead || buf_.size() - begin_ < wanted_) {
            std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (buf_.size() < wanted_) {
            buf_.resize(wanted_);
        } else if (buf_.size() > kReadSize && wanted_ <= kReadSize && end_ + kMinRead <= kReadSize) {
            // The large frame that grew the buffer has gone: give its room back.
            buf_.resize(kReadSize);
            buf_.shrink_to_fit();
        }
        return asio::buffer(buf_.data() + end_, buf_.size() - end_);
    }

    void commit(std::size_t n) { end_ += n; }

    // Whether the bytes held end inside a payload (its header is complete).
    bool inside_payload() const { return end_ - begin_ >= 4; }

private:
    static constexpr std::size_t kReadSize = 128 * 1024;
    static constexpr std::size_t kMinRead = 16 * 1024;
    std::string buf_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t wanted_ = 0;  // size of the frame in progress, once its header is in
};

}  // namespace

asio::awaitable<TaskResult> run(std::string socket_path, bus::Sender<SharedEventPtr> tx) {
    const auto executor = co_await asio::this_coro::executor;
    auto& connected_gauge = metrics::translator_connected();
    asio::steady_timer pause(executor);
    std::chrono::milliseconds delay = kInitialDelay;
    std::uint32_t consecutive_failures = 0;
    Event event;
    std::string decode_error;

    for (;;) {
        connected_gauge.set(0);
        Socket socket(executor);
        std::string failure;
        bool clean_end = false;

        if (co_await connect(socket, socket_path, failure)) {
            log::info(log::kTargetIpc, "connected to translator", {log::display("path", socket_path)});
            connected_gauge.set(1);
            // Frames are read in bulk: one read takes whatever the
            // translator has written so far, and every complete frame in it
            // is published before the next read. The read's completion
            // queues behind the subscribers' handlers on the shared runtime,
            // so while subscribers write, events gather in the socket and
            // the next round publishes many at once; each subscriber then
            // takes them in one batch and one gathered write, instead of
            // waking once per event.
            FrameBuffer frames;
            for (;;) {
                std::size_t published = 0;
                std::string_view payload;
                while (frames.next(payload, failure) == FrameBuffer::Next::Frame) {
                    event = Event{};
                    if (decode_event(payload, event, decode_error)) {
                        // Dropped when nobody listens: nothing is kept for
                        // later subscribers.
                        tx.send(std::make_shared<const SharedEvent>(std::move(event)));
                    } else {
                        log::error(log::kTargetIpc, "failed to deserialise event from IPC",
                                   {log::display("err", decode_error)});
                    }
                    // A round publishes well under the bus capacity, so a
                    // subscriber that takes one batch per round keeps up.
                    if (++published == kPublishPerRound) {
                        published = 0;
                        co_await asio::post(executor, asio::use_awaitable);
                    }
                }
                if (!failure.empty()) break;

                auto [ec, n] =
                    co_await socket.async_read_some(frames.free_space(), asio::as_tuple(asio::use_awaitable));
                frames.commit(n);
                if (ec) {
                    if (ec == asio::error::eof) {
                        // A header cut short is a frame never started: a
                        // clean end. A payload cut short is not.
                        if (frames.inside_payload()) {
                            failure = "early eof";
                        } else {
                            clean_end = true;
                        }
                    } else {
                        failure = ipc::detail::io_error_text(ec);
                    }
                    break;
                }
            }
        }
        close_quietly(socket);

        if (clean_end) {
            log::warn(log::kTargetIpc, "translator IPC closed cleanly, reconnecting");
            delay = kInitialDelay;
            consecutive_failures = 0;
        } else {
            consecutive_failures += 1;  // wraps, as a 32-bit counter does
            const std::initializer_list<log::Field> fields = {
                log::display("err", failure), log::display("path", socket_path),
                log::u64("consecutive_failures", consecutive_failures)};
            if (consecutive_failures < kErrorThreshold) {
                log::warn(log::kTargetIpc, "translator IPC connect failed, retrying after backoff", fields);
            } else {
                log::error(log::kTargetIpc,
                           "translator IPC unreachable \u2014 is the translator running and RuntimeDirectory preserved?",
                           fields);
            }
        }

        pause.expires_after(delay);
        auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return Error("translator client cancelled");
        delay = std::min(delay * 2, kMaxDelay);
    }
}

}  // namespace qc::ipc_client
