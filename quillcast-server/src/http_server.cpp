/*
 * Routes HTTP requests by path and serves them over TCP. Router::dispatch matches a request's path
 * to a registered handler, answers unknown paths and other methods itself, and fixes headers and
 * bodies for GET and HEAD. serve resolves the bind address, listens on the first resolved endpoint
 * that binds, reports the real port, then accepts forever, giving each socket its own strand and
 * Session. A Session reads a request, dispatches it, writes the reply, and either loops while kept
 * alive, closes, or hands its socket to the route's upgrade handler after a 101 answer. Each
 * pending handler holds a shared_from_this reference, which is what keeps a Session alive.
 */
#include "http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <optional>
#include <utility>

#include "logging.hpp"

namespace qc::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// Adding a path that is already registered replaces its earlier handler.
void Router::add(std::string path, Handler h) { routes_.insert_or_assign(std::move(path), std::move(h)); }

Reply Router::dispatch(const Request& req) const {
    std::string_view target = req.target();
    // Matching is exact on the path alone: "/metrics?x=1" finds "/metrics", but "/metrics/" does
    // not.
    if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);

    auto route = routes_.find(std::string(target));
    if (route == routes_.end()) {
        // The path is checked before the method, so a POST to an unknown path gets 404 rather than
        // 405. The content type is removed because the body is empty.
        Reply r{text_response(bhttp::status::not_found, {}, req), {}};
        r.response.erase(bhttp::field::content_type);
        return r;
    }
    const bool head = req.method() == bhttp::verb::head;
    if (req.method() != bhttp::verb::get && !head) {
        Reply r{text_response(bhttp::status::method_not_allowed, {}, req), {}};
        r.response.erase(bhttp::field::content_type);
        r.response.set(bhttp::field::allow, "GET,HEAD");
        return r;
    }

    Reply reply = route->second(req);
    // A 101 answer is sent exactly as the handler built it, with no payload preparation and no
    // body clearing.
    if (reply.response.result() != bhttp::status::switching_protocols) {
        reply.response.prepare_payload();
        // Prepared before the body goes, so the headers of a HEAD answer
        // are exactly those the GET would carry.
        if (head) reply.response.body().clear();
    }
    return reply;
}

Response text_response(bhttp::status s, std::string body, const Request& req) {
    Response res{s, req.version()};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

namespace {

// One HTTP/1.1 connection: reads a request, answers it, and loops while the
// connection is kept alive. All its handlers run on the socket's strand.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<const Router> router)
        : stream_(std::move(socket)), router_(std::move(router)) {}

    void run() {
        net::dispatch(stream_.get_executor(), beast::bind_front_handler(&Session::do_read, shared_from_this()));
    }

private:
    void do_read() {
        // The request is reset because async_read parses into the existing message; buffer_ is
        // kept, so bytes of a following request that were already read are not lost.
        req_ = {};
        bhttp::async_read(stream_, buffer_, req_, beast::bind_front_handler(&Session::on_read, shared_from_this()));
    }

    void on_read(beast::error_code ec, std::size_t) {
        // The client closed, or sent something that is not HTTP: either way
        // there is nobody to answer.
        if (ec) return close();

        std::optional<Reply> reply;
        try {
            reply.emplace(router_->dispatch(req_));
        } catch (...) {
            reply.reset();
        }
        if (reply) {
            res_ = std::move(reply->response);
            on_upgrade_ = std::move(reply->on_upgrade);
            // A client that did not ask for keep-alive gets a closing answer even if the handler
            // left keep-alive on; a 101 is exempt because its socket is handed over.
            if (!req_.keep_alive() && res_.result() != bhttp::status::switching_protocols) res_.keep_alive(false);
        } else {
            // A failing handler leaves the connection in an unknown state for
            // the client's next request: answer and close.
            res_ = Response{bhttp::status::internal_server_error, req_.version()};
            res_.keep_alive(false);
            res_.prepare_payload();
            on_upgrade_ = nullptr;
        }
        bhttp::async_write(stream_, res_, beast::bind_front_handler(&Session::on_write, shared_from_this()));
    }

    void on_write(beast::error_code ec, std::size_t) {
        if (ec) return;  // the stream closes with this object
        // The upgrade handler takes the socket, and no further read is started, so this Session
        // ends once the last of its handlers returns.
        if (res_.result() == bhttp::status::switching_protocols && on_upgrade_) {
            UpgradeHandler handler = std::move(on_upgrade_);
            try {
                handler(stream_.release_socket());
            } catch (...) {
                // The handler owns the socket now; its failure is its own.
            }
            return;
        }
        // need_eof is true for a non-keep-alive answer; shutting down the send side lets the
        // client see the end of the stream.
        if (res_.need_eof()) return close();
        do_read();
    }

    void close() {
        beast::error_code ec;
        // A shutdown failure is ignored; the socket closes anyway when the Session is destroyed.
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::shared_ptr<const Router> router_;
    Request req_;
    Response res_;
    UpgradeHandler on_upgrade_;
};

// "host:port" with an optional [bracketed] IPv6 host.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view bind) {
    auto colon = bind.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == bind.size()) return std::nullopt;
    std::string_view host = bind.substr(0, colon);
    std::string_view port = bind.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::pair{std::string(host), std::string(port)};
}

// These errors concern one incoming connection, not the listener, so the accept loop just
// continues.
bool ignorable_accept_error(const beast::error_code& ec) {
    return ec == net::error::connection_refused || ec == net::error::connection_reset ||
           ec == net::error::connection_aborted;
}

}  // namespace

net::awaitable<TaskResult> serve(std::string bind, std::shared_ptr<const Router> router,
                                 std::string_view listening_message, std::string_view log_target,
                                 std::function<void(unsigned short)> on_bound) {
    try {
        auto ex = co_await net::this_coro::executor;

        auto parts = split_host_port(bind);
        if (!parts) co_return Error("invalid socket address");

        tcp::resolver resolver(ex);
        // numeric_service means the port must be a number; no service-name lookup is done.
        auto [rec, results] = co_await resolver.async_resolve(parts->first, parts->second,
                                                              tcp::resolver::numeric_service,
                                                              net::as_tuple(net::use_awaitable));
        if (rec) co_return Error(error_code_text(rec));

        tcp::acceptor acceptor(ex);
        beast::error_code last;
        bool bound = false;
        // Endpoints are tried in resolver order, and the first that opens, binds and listens is
        // kept. If none succeeds, the last failure is reported.
        for (const auto& entry : results) {
            const tcp::endpoint ep = entry.endpoint();
            beast::error_code ec, ignored;
            acceptor.open(ep.protocol(), ec);
            if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
            if (!ec) acceptor.bind(ep, ec);
            if (!ec) acceptor.listen(128, ec);
            if (!ec) {
                bound = true;
                break;
            }
            last = ec;
            acceptor.close(ignored);
        }
        if (!bound) co_return Error(last ? error_code_text(last) : "could not resolve to any address");

        // Reading the bound port lets a caller that asked for port 0 learn the port actually
        // assigned.
        if (on_bound) on_bound(acceptor.local_endpoint().port());
        log::info(log_target, listening_message, {log::display("bind", bind)});

        net::steady_timer pause(ex);
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(net::any_io_executor(net::make_strand(ex)),
                                                               net::as_tuple(net::use_awaitable));
            if (ec) {
                // Once the coroutine is cancelled, an accept error ends serve. Other errors wait
                // one second before retrying, so a failure that persists does not spin the loop.
                auto cs = co_await net::this_coro::cancellation_state;
                if (cs.cancelled() != net::cancellation_type::none) co_return Error(error_code_text(ec));
                if (ignorable_accept_error(ec)) continue;
                log::error(log_target, "accept error: " + error_code_text(ec));
                pause.expires_after(std::chrono::seconds(1));
                co_await pause.async_wait(net::as_tuple(net::use_awaitable));
                continue;
            }
            beast::error_code nd;
            socket.set_option(tcp::no_delay(true), nd);
            if (nd) log::trace(log_target, "failed to set TCP_NODELAY on incoming connection: " + error_code_text(nd));
            // The Session is not stored anywhere; its pending handlers keep it alive.
            std::make_shared<Session>(std::move(socket), router)->run();
        }
    } catch (const std::exception& e) {
        // Exceptions are turned into an Error result, so the caller sees every failure as a
        // returned value.
        co_return Error(e.what());
    }
}

}  // namespace qc::http
