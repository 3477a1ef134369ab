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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <variant>

#include "ipc.hpp"
#include "logging.hpp"
#include "metrics.hpp"

namespace qc::ipc_client {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

namespace {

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
            for (;;) {
                ipc::FrameResult frame = co_await ipc::read_frame(socket);
                if (auto* payload = std::get_if<std::string>(&frame)) {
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
