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
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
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

// A frame that is already whole in the socket's receive queue, read at once
// without suspending: the header is looked at in place (MSG_PEEK), then the
// header and exactly the payload are read straight into their own buffers, so
// there is still no read-ahead buffer and one allocation of the payload's
// size. Nothing when the frame is not complete yet (the caller then waits
// for it with read_frame). An oversized length is refused after reading only
// its header.
std::optional<ipc::FrameResult> take_ready_frame(Socket& socket) {
    boost::system::error_code ec;
    const std::size_t queued = socket.available(ec);
    if (ec || queued < 4) return std::nullopt;
    unsigned char header[4];
    const ssize_t peeked = ::recv(socket.native_handle(), header, sizeof header, MSG_PEEK | MSG_DONTWAIT);
    if (peeked != 4) return std::nullopt;
    const std::uint32_t len = static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
                              static_cast<std::uint32_t>(header[2]) << 16 |
                              static_cast<std::uint32_t>(header[3]) << 24;
    if (len <= ipc::MAX_FRAME_BYTES && queued - 4 < len) return std::nullopt;
    asio::read(socket, asio::buffer(header, sizeof header), ec);
    if (ec) return ipc::FrameResult{ipc::FrameError{ipc::FrameError::Kind::Io, error_code_text(ec)}};
    if (len > ipc::MAX_FRAME_BYTES) {
        return ipc::FrameResult{ipc::FrameError{
            ipc::FrameError::Kind::InvalidData,
            "frame " + std::to_string(len) + " bytes exceeds MAX_FRAME_BYTES=" + std::to_string(ipc::MAX_FRAME_BYTES)}};
    }
    std::string payload(len, '\0');
    if (len != 0) asio::read(socket, asio::buffer(payload), ec);
    if (ec) return ipc::FrameResult{ipc::FrameError{ipc::FrameError::Kind::Io, error_code_text(ec)}};
    return ipc::FrameResult{std::move(payload)};
}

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
            // Each read completion queues behind the subscribers' handlers
            // on the shared runtime. So that the bus does not get one event
            // per round (and every subscriber one write per event), the
            // frames that are already whole in the socket are taken at once,
            // up to a round's worth, before waiting again.
            std::size_t published = 0;
            for (;;) {
                std::optional<ipc::FrameResult> ready;
                if (published < kPublishPerRound) ready = take_ready_frame(socket);
                if (!ready) {
                    if (published == kPublishPerRound) co_await asio::post(executor, asio::use_awaitable);
                    published = 0;
                    ready = co_await ipc::read_frame(socket);
                }
                ipc::FrameResult& frame = *ready;
                if (auto* payload = std::get_if<std::string>(&frame)) {
                    ++published;
                    event = Event{};
                    if (decode_event(*payload, event, decode_error)) {
                        // Dropped when nobody listens: nothing is kept for
                        // later subscribers.
                        tx.send(std::make_shared<const SharedEvent>(std::move(event)));
                    } else {
                        log::error(log::kTargetIpc, "failed to deserialise event from IPC",
                                   {log::display("err", decode_error)});
                    }
                    continue;
                }
                if (std::holds_alternative<ipc::EndOfStream>(frame)) {
                    clean_end = true;
                } else {
                    failure = std::get<ipc::FrameError>(frame).message;
                }
                break;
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
