// The shared HTTP serving, driven over real loopback TCP connections with a
// Beast client: routing, HEAD, 404/405, keep-alive, the upgrade hand-over,
// failing handlers, garbage input, bind failures, and the metrics listener.

#include "http_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "metrics.hpp"
#include "metrics_server.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// A safety net only: a broken server fails the test instead of hanging it.
constexpr auto kClientTimeout = 10s;

// Runs a server coroutine on a two-thread io_context and learns its port.
class ServerRunner {
public:
    using Start = std::function<net::awaitable<qc::TaskResult>(std::function<void(unsigned short)>)>;

    // Both the on_bound callback and the completion handler call `report`, and a second
    // `set_value` on the promise would throw, so the once_flag lets only the first call through.
    // When serving ends before binding, the port is reported as nullopt. The constructor waits at
    // most kClientTimeout; if nothing is reported by then, port_ stays empty, and SetUp asserts on
    // that.
    explicit ServerRunner(Start start) : guard_(net::make_work_guard(ioc_)) {
        auto port_promise = std::make_shared<std::promise<std::optional<unsigned short>>>();
        auto once = std::make_shared<std::once_flag>();
        auto report = [port_promise, once](std::optional<unsigned short> p) {
            std::call_once(*once, [&] { port_promise->set_value(p); });
        };
        // The completion handler runs on one of the two pool threads, so it writes ended_ and
        // result_ under the mutex that ended() also takes. An exception escaping the coroutine is
        // recorded as Error("exception"). The closing report(nullopt) unblocks the constructor
        // when serve() returns without ever binding; if a port was already reported, call_once
        // makes it a no-op.
        net::co_spawn(ioc_, start([report](unsigned short p) { report(p); }),
                      [this, report](std::exception_ptr e, qc::TaskResult r) {
                          std::lock_guard lock(mutex_);
                          ended_ = true;
                          result_ = e ? qc::Error("exception") : std::move(r);
                          report(std::nullopt);
                      });
        // Both threads run the same io_context. The work guard keeps run() from returning while
        // the server coroutine is suspended with nothing queued.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
        auto fut = port_promise->get_future();
        // The port is read only if it arrived within the timeout, so a server that hangs before
        // binding cannot block the test.
        if (fut.wait_for(kClientTimeout) == std::future_status::ready) port_ = fut.get();
    }

    // Resetting the guard alone would not end run() while the server still has pending accepts, so
    // stop() is needed as well. The threads must be joined here because they use ioc_, which the
    // members' destructors tear down afterwards.
    ~ServerRunner() {
        guard_.reset();
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }

    std::optional<unsigned short> port() const { return port_; }

    // Whether the serving coroutine has returned, and with what.
    std::optional<qc::TaskResult> ended() {
        std::lock_guard lock(mutex_);
        if (!ended_) return std::nullopt;
        return result_;
    }

private:
    net::io_context ioc_;
    // Initialised in the constructor's init list from ioc_, which is declared earlier and so
    // already exists at that point.
    net::executor_work_guard<net::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
    std::optional<unsigned short> port_;
    std::mutex mutex_;
    bool ended_ = false;
    qc::TaskResult result_;
};

// Runs serve() on `bind` until it returns (bind failures return at once).
qc::TaskResult serve_until_return(const std::string& bind) {
    // Single-threaded and self-contained: the router is empty because a bind that fails never
    // serves a request.
    net::io_context ioc;
    auto router = std::make_shared<qc::http::Router>();
    std::optional<qc::TaskResult> out;
    net::co_spawn(ioc, qc::http::serve(bind, router, "test listening", "quillcast_server::test"),
                  [&](std::exception_ptr e, qc::TaskResult r) { out = e ? qc::Error("exception") : std::move(r); });
    // run_for returns as soon as no work is left, which is at once when serve() exits on a bind
    // error. If serve() is still listening when the timeout expires, `out` stays empty and the
    // sentinel message below is returned; the bind test checks for that sentinel.
    ioc.run_for(kClientTimeout);
    return out ? *out : qc::Error("serve() did not return");
}

// A blocking-style client over beast::tcp_stream, each call bounded by a
// timeout.
class Client {
public:
    // Every operation sets a fresh expiry and then drives the client's private io_context to
    // completion, so each async call behaves as a blocking one. ec_ holds the outcome of the last
    // call; a failed connect shows up only through last_error().
    explicit Client(unsigned short port) : stream_(ioc_) {
        stream_.expires_after(kClientTimeout);
        stream_.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                              [this](beast::error_code ec) { ec_ = ec; });
        run();
    }

    beast::error_code last_error() const { return ec_; }

    beast::error_code send(const qc::http::Request& req) {
        stream_.expires_after(kClientTimeout);
        bhttp::async_write(stream_, req, [this](beast::error_code ec, std::size_t) { ec_ = ec; });
        run();
        return ec_;
    }

    // Sends bytes without HTTP framing, for pipelined or malformed input that Request cannot
    // express.
    beast::error_code send_raw(const std::string& bytes) {
        stream_.expires_after(kClientTimeout);
        net::async_write(stream_, net::buffer(bytes), [this](beast::error_code ec, std::size_t) { ec_ = ec; });
        run();
        return ec_;
    }

    // Reads one response; `head` skips the body as a client must for HEAD.
    std::optional<qc::http::Response> receive(bool head = false) {
        // For a HEAD request the response carries the GET's Content-Length but no body. Without
        // skip(true) the parser would wait for those 11 bytes and time out. buffer_ is a member,
        // so bytes read past this response stay available for the next receive() or read_raw().
        bhttp::response_parser<bhttp::string_body> parser;
        parser.skip(head);
        stream_.expires_after(kClientTimeout);
        bhttp::async_read(stream_, buffer_, parser, [this](beast::error_code ec, std::size_t) { ec_ = ec; });
        run();
        if (ec_) return std::nullopt;
        return parser.release();
    }

    // Builds an HTTP/1.1 request (version 11) with a Host header. keep_alive=false adds
    // Connection: close. A write error returns nullopt without attempting a read.
    std::optional<qc::http::Response> request(bhttp::verb method, std::string target, bool keep_alive = true) {
        qc::http::Request req{method, target, 11};
        req.set(bhttp::field::host, "127.0.0.1");
        req.keep_alive(keep_alive);
        if (send(req)) return std::nullopt;
        return receive(method == bhttp::verb::head);
    }

    // Reads raw bytes until `n` are in hand (bytes already buffered by the
    // HTTP parser come first), or the peer closes.
    std::string read_raw(std::size_t n) {
        // Bytes the HTTP parser already pulled past the 101 response are taken first. If the
        // 27-byte upgrade payload arrived in the same read as the headers, it is all here and the
        // socket is not read at all.
        std::string out = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        if (out.size() < n) {
            std::string more(n - out.size(), '\0');
            stream_.expires_after(kClientTimeout);
            // Reads exactly the missing count. On EOF, `got` is smaller, so `out` comes back
            // short. run() finishes the read before `out` and `more` go out of scope.
            net::async_read(stream_, net::buffer(more), [this, &out, &more](beast::error_code ec, std::size_t got) {
                ec_ = ec;
                out += more.substr(0, got);
            });
            run();
        }
        return out;
    }

    // True when the server has closed the connection (a read ends in EOF).
    bool closed_by_peer() {
        // Reads one byte. Both EOF and a reset count as closed. A byte arriving or a timeout
        // yields false.
        char c;
        stream_.expires_after(kClientTimeout);
        stream_.async_read_some(net::buffer(&c, 1), [this](beast::error_code ec, std::size_t) { ec_ = ec; });
        run();
        return ec_ == net::error::eof || ec_ == net::error::connection_reset;
    }

private:
    void run() {
        // run() leaves the io_context stopped once it runs out of work. Without restart(), every
        // later run() would return at once without doing anything.
        ioc_.restart();
        ioc_.run();
    }

    net::io_context ioc_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    beast::error_code ec_;
};

// The payload the /upgrade handler writes raw on the socket after the 101.
const std::string kUpgradeBytes = "raw bytes after the upgrade";

std::shared_ptr<const qc::http::Router> test_router() {
    // Only exact paths are registered. The tests show that other methods get 405 with Allow:
    // GET,HEAD, and unknown paths get 404. A Reply pairs the response with an upgrade callback,
    // which is empty for plain answers.
    auto router = std::make_shared<qc::http::Router>();
    router->add("/hello", [](const qc::http::Request& req) {
        return qc::http::Reply{qc::http::text_response(bhttp::status::ok, "hello world", req), {}};
    });
    router->add("/throw", [](const qc::http::Request&) -> qc::http::Reply { throw std::runtime_error("boom"); });
    router->add("/upgrade", [](const qc::http::Request& req) {
        qc::http::Response res{bhttp::status::switching_protocols, req.version()};
        res.set(bhttp::field::connection, "upgrade");
        res.set(bhttp::field::upgrade, "raw");
        // The callback receives the socket only after the 101 has been written. The shared_ptr
        // keeps the socket alive through the async write; when the completion handler drops the
        // last copy, the socket closes, which the test observes as EOF.
        return qc::http::Reply{std::move(res), [](tcp::socket socket) {
                                   // The socket is ours now: speak a protocol
                                   // that is not HTTP on it.
                                   auto s = std::make_shared<tcp::socket>(std::move(socket));
                                   net::async_write(*s, net::buffer(kUpgradeBytes),
                                                    [s](beast::error_code, std::size_t) {});
                               }};
    });
    return router;
}

// Each test gets its own server on loopback with port 0, so the OS picks a free port. runner_ is
// an optional so that construction happens in SetUp, where ASSERT can abort the test. The
// fixture's destruction stops the server.
class HttpServer : public ::testing::Test {
protected:
    void SetUp() override {
        runner_.emplace([](std::function<void(unsigned short)> on_bound) {
            return qc::http::serve("127.0.0.1:0", test_router(), "test listening", "quillcast_server::test",
                                   std::move(on_bound));
        });
        ASSERT_TRUE(runner_->port().has_value()) << "server did not bind";
        port_ = *runner_->port();
    }

    std::optional<ServerRunner> runner_;
    unsigned short port_ = 0;
};

// An empty string means the header must be absent, because operator[] returns an empty value for a
// missing field.
struct RouteCase {
    bhttp::verb method;
    std::string target;
    unsigned status;
    std::string body;
    std::string content_length;
    std::string content_type;
    std::string allow;
};

TEST_F(HttpServer, AnswersByPathAndMethod) {
    // Query strings are ignored for routing, but a trailing slash makes a different path. PUT on
    // /upgrade gets 405 like any other registered path.
    const std::vector<RouteCase> cases = {
        {bhttp::verb::get, "/hello", 200, "hello world", "11", "text/plain; charset=utf-8", ""},
        {bhttp::verb::get, "/hello?x=1&y", 200, "hello world", "11", "text/plain; charset=utf-8", ""},
        // HEAD keeps the GET's headers, content-length included, but no body.
        {bhttp::verb::head, "/hello", 200, "", "11", "text/plain; charset=utf-8", ""},
        {bhttp::verb::post, "/hello", 405, "", "0", "", "GET,HEAD"},
        {bhttp::verb::delete_, "/hello?x=1", 405, "", "0", "", "GET,HEAD"},
        {bhttp::verb::put, "/upgrade", 405, "", "0", "", "GET,HEAD"},
        {bhttp::verb::get, "/hello/", 404, "", "0", "", ""},
        {bhttp::verb::get, "/other", 404, "", "0", "", ""},
        {bhttp::verb::post, "/other", 404, "", "0", "", ""},
        {bhttp::verb::get, "/", 404, "", "0", "", ""},
    };
    // A new connection per case keeps one case's failure from leaking into the next. Every answer,
    // 404 and 405 included, must allow keep-alive and carry no Server header.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(bhttp::to_string(c.method)) + " " + c.target);
        Client client(port_);
        auto res = client.request(c.method, c.target);
        ASSERT_TRUE(res) << client.last_error().message();
        EXPECT_EQ(res->result_int(), c.status);
        EXPECT_EQ(res->body(), c.body);
        EXPECT_EQ(std::string((*res)[bhttp::field::content_length]), c.content_length);
        EXPECT_EQ(std::string((*res)[bhttp::field::content_type]), c.content_type);
        EXPECT_EQ(std::string((*res)[bhttp::field::allow]), c.allow);
        EXPECT_EQ(res->count(bhttp::field::server), 0u);
        EXPECT_TRUE(res->keep_alive());
    }
}

// Error answers (405, 404) and HEAD must leave the connection open. Only the final request's
// Connection: close makes the server close it after answering.
TEST_F(HttpServer, KeepsConnectionAliveUntilTheClientAsksToClose) {
    Client client(port_);
    for (auto [method, target, status] : {std::tuple{bhttp::verb::get, "/hello", 200u},
                                          std::tuple{bhttp::verb::post, "/hello", 405u},
                                          std::tuple{bhttp::verb::head, "/hello", 200u},
                                          std::tuple{bhttp::verb::get, "/nope", 404u}}) {
        auto res = client.request(method, target);
        ASSERT_TRUE(res) << target << ": " << client.last_error().message();
        EXPECT_EQ(res->result_int(), status) << target;
    }
    auto last = client.request(bhttp::verb::get, "/hello", /*keep_alive=*/false);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body(), "hello world");
    EXPECT_FALSE(last->keep_alive());
    EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
    Client client(port_);
    // Three requests go out in one write. The server must answer them in order on the same
    // connection, and the third one's Connection: close must end it.
    ASSERT_FALSE(client.send_raw(
        "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    // Each receive() can draw on bytes buffered by the previous one, since responses may arrive
    // together.
    auto a = client.receive();
    auto b = client.receive();
    auto c = client.receive();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->result_int(), 200u);
    EXPECT_EQ(b->result_int(), 404u);
    EXPECT_EQ(c->result_int(), 200u);
    EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(HttpServer, Http10RequestsAreClosedAfterTheAnswer) {
    Client client(port_);
    // An HTTP/1.0 request without a Connection header means close by default. The answer must keep
    // version 10 and then end the connection.
    ASSERT_FALSE(client.send_raw("GET /hello HTTP/1.0\r\n\r\n"));
    auto res = client.receive();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->version(), 10u);
    EXPECT_EQ(res->body(), "hello world");
    EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(HttpServer, UpgradeHandsTheSocketOverAfterThe101) {
    Client client(port_);
    qc::http::Request req{bhttp::verb::get, "/upgrade", 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::connection, "upgrade");
    req.set(bhttp::field::upgrade, "raw");
    ASSERT_FALSE(client.send(req));
    // The 101 may arrive in the same read as the raw payload; read_raw() handles that through the
    // shared buffer.
    auto res = client.receive();
    ASSERT_TRUE(res) << client.last_error().message();
    EXPECT_EQ(res->result_int(), 101u);
    EXPECT_EQ(std::string((*res)[bhttp::field::upgrade]), "raw");
    // A 101 carries no body framing, so no Content-Length header is expected.
    EXPECT_EQ(res->count(bhttp::field::content_length), 0u);
    EXPECT_EQ(client.read_raw(kUpgradeBytes.size()), kUpgradeBytes);
    // The handler's socket goes out of scope after its write: the
    // connection ends, it is not served as HTTP any more.
    EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(HttpServer, ThrowingHandlerGets500AndTheConnectionCloses) {
    Client client(port_);
    // A handler that throws yields a 500 with an empty body and Connection: close. The second
    // connection shows that the server keeps serving afterwards.
    auto res = client.request(bhttp::verb::get, "/throw");
    ASSERT_TRUE(res) << client.last_error().message();
    EXPECT_EQ(res->result_int(), 500u);
    EXPECT_EQ(res->body(), "");
    EXPECT_FALSE(res->keep_alive());
    EXPECT_TRUE(client.closed_by_peer());

    Client next(port_);
    auto ok = next.request(bhttp::verb::get, "/hello");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->result_int(), 200u);
}

TEST_F(HttpServer, GarbageClosesThatConnectionOnly) {
    // The second entry holds a NUL byte, so its length of 8 is given explicitly; otherwise the
    // string would stop at the first byte. Each piece goes over its own connection, which the
    // server must close.
    const std::vector<std::string> garbage = {
        "this is not http\r\n\r\n",
        std::string("\x00\x01\x02\xff\r\n\r\n", 8),
        "GET /hello HTTP/9.9 junk\r\n\r\n",
        "GET /hello HTTP/1.1\r\nContent-Length: nope\r\n\r\n",
    };
    // Opened before the garbage and used after it, to show that other connections stay untouched.
    Client bystander(port_);  // an open connection that must not be affected
    for (const auto& g : garbage) {
        Client client(port_);
        ASSERT_FALSE(client.send_raw(g));
        EXPECT_TRUE(client.closed_by_peer()) << g;
    }
    // A client that connects and leaves without a word.
    { Client silent(port_); }

    auto res = bystander.request(bhttp::verb::get, "/hello");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "hello world");
    Client fresh(port_);
    auto res2 = fresh.request(bhttp::verb::get, "/hello");
    ASSERT_TRUE(res2);
    EXPECT_EQ(res2->body(), "hello world");
    // serve() must still be running: no bad connection ended the whole server.
    EXPECT_FALSE(runner_->ended().has_value());
}

TEST_F(HttpServer, BindFailuresEndServeWithTheError) {
    struct Case {
        std::string bind;
        std::string error;  // empty: any non-empty message will do
    };
    // The first case binds the port the fixture's listener already holds. The exact messages are
    // the ones serve() reports; the unparsable port accepts any non-empty message.
    const std::vector<Case> cases = {
        {"127.0.0.1:" + std::to_string(port_), "Address already in use (os error 98)"},
        {"127.0.0.1:not-a-port", ""},
        {"127.0.0.1", "invalid socket address"},
        {"127.0.0.1:", "invalid socket address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bind);
        qc::TaskResult r = serve_until_return(c.bind);
        // A value in TaskResult here means serve() ended with an error. Its message is compared
        // and it must carry no causes.
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->causes.empty());
        // Rules out the timeout sentinel from serve_until_return, which would otherwise pass the
        // non-empty check.
        EXPECT_NE(r->message, "serve() did not return");
        if (c.error.empty()) {
            EXPECT_FALSE(r->message.empty());
        } else {
            EXPECT_EQ(r->message, c.error);
        }
    }
    // The listener that holds the port is still serving.
    Client client(port_);
    auto res = client.request(bhttp::verb::get, "/hello");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200u);
}

TEST(MetricsListener, ServesOnlyTheExposition) {
    // Both metrics are set before serving, so the exposition text is known to contain them.
    qc::metrics::translator_connected().set(1);
    qc::metrics::subscribers_total().with_label("opened").inc();

    ServerRunner runner([](std::function<void(unsigned short)> on_bound) {
        return qc::serve_metrics("127.0.0.1:0", std::move(on_bound));
    });
    ASSERT_TRUE(runner.port().has_value());
    Client client(*runner.port());

    auto res = client.request(bhttp::verb::get, "/metrics");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200u);
    EXPECT_EQ(std::string((*res)[bhttp::field::content_type]), "text/plain; version=0.0.4");
    // The body must equal a fresh encoding, with nothing added or reformatted by the listener.
    EXPECT_EQ(res->body(), qc::metrics::encode_text());
    EXPECT_NE(res->body().find("quillcast_server_translator_connected 1\n"), std::string::npos);
    EXPECT_NE(res->body().find("quillcast_server_subscribers_total{outcome=\"opened\"} 1\n"), std::string::npos);

    auto head = client.request(bhttp::verb::head, "/metrics");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->result_int(), 200u);
    EXPECT_EQ(head->body(), "");
    // HEAD gives the same length as the GET body, but no bytes.
    EXPECT_EQ(std::string((*head)[bhttp::field::content_length]), std::to_string(res->body().size()));

    // The metrics listener has only /metrics. Other methods get 405; every other path gets 404,
    // including paths served elsewhere and a trailing slash.
    const std::vector<std::tuple<bhttp::verb, std::string, unsigned>> others = {
        {bhttp::verb::post, "/metrics", 405u},
        {bhttp::verb::get, "/metrics/", 404u},
        {bhttp::verb::get, "/health", 404u},
        {bhttp::verb::get, "/subscribe", 404u},
    };
    for (const auto& [method, target, status] : others) {
        auto r = client.request(method, target);
        ASSERT_TRUE(r) << target;
        EXPECT_EQ(r->result_int(), status) << target;
        EXPECT_EQ(r->body(), "") << target;
    }
}

TEST(MetricsHandler, AnswersWithRequestVersionAndKeepAlive) {
    // Called directly, without a network. An HTTP/1.0 request with no Connection header gets
    // version 10 back, no keep-alive and no upgrade callback.
    qc::http::Request req{bhttp::verb::get, "/metrics", 10};
    auto reply = qc::handle_metrics(req);
    EXPECT_EQ(reply.response.result_int(), 200u);
    EXPECT_EQ(reply.response.version(), 10u);
    EXPECT_FALSE(reply.response.keep_alive());
    EXPECT_FALSE(reply.on_upgrade);
    EXPECT_EQ(std::string(reply.response[bhttp::field::content_type]), "text/plain; version=0.0.4");
}

}  // namespace
