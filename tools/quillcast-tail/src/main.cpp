// quillcast-tail: a subscriber. It connects to a server's /subscribe with the
// user's filters and compression choice and prints every event it receives
// as one line of JSON text on standard output.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "decompressor.hpp"
#include "dictionary.hpp"
#include "error.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

struct Options {
    std::string url = "ws://127.0.0.1:6008/subscribe";
    std::vector<std::string> collections;
    std::vector<std::string> dids;
    bool compress = false;
    std::uint64_t count = 0;
};

struct Url {
    std::string host;  // without brackets, for resolving
    std::string port;
    std::string host_header;
    std::string target;  // path and query
};

// ws://HOST[:PORT][/PATH][?QUERY]; HOST may be a bracketed IPv6 address.
std::optional<Url> parse_url(const std::string& text) {
    constexpr std::string_view scheme = "ws://";
    if (text.rfind(scheme, 0) != 0) return std::nullopt;
    std::string rest = text.substr(scheme.size());
    std::size_t slash = rest.find_first_of("/?");
    std::string authority = rest.substr(0, slash);
    Url url;
    url.target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (url.target[0] == '?') url.target.insert(0, "/");
    url.host_header = authority;
    if (!authority.empty() && authority[0] == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        url.host = authority.substr(1, close - 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':') return std::nullopt;
        url.port = after.empty() ? "80" : after.substr(1);
    } else {
        std::size_t colon = authority.rfind(':');
        url.host = authority.substr(0, colon);
        url.port = colon == std::string::npos ? "80" : authority.substr(colon + 1);
    }
    if (url.host.empty() || url.port.empty()) return std::nullopt;
    return url;
}

// Form encoding of one query value: everything but the unreserved characters
// is percent-encoded, so names with spaces, commas or non-ASCII arrive intact.
std::string form_encode(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string build_target(const Url& url, const Options& opts) {
    std::string target = url.target;
    auto add = [&](std::string_view key, std::string_view value) {
        target += target.find('?') == std::string::npos ? '?' : '&';
        target += key;
        target += '=';
        target += form_encode(value);
    };
    for (const auto& c : opts.collections) add("wantedCollections", c);
    for (const auto& d : opts.dids) add("wantedDids", d);
    if (opts.compress) add("compress", "true");
    return target;
}

bool is_closed(const boost::system::error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::eof ||
           ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe;
}

// Standard output: one line per event. Line-flushed on a terminal, so that a
// person watching sees each event at once; block-buffered otherwise, so that
// a pipe or a file is written in large pieces.
class Output {
public:
    Output() : tty_(::isatty(STDOUT_FILENO) == 1) {
        if (!tty_) std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    }
    // False when standard output cannot take more (e.g. a closed pipe).
    bool line(std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        if (tty_) std::fflush(stdout);
        return !std::ferror(stdout);
    }
    bool flush() { return std::fflush(stdout) == 0 && !std::ferror(stdout); }

private:
    bool tty_;
};

struct Outcome {
    int status = 0;
    std::string message;  // printed on stderr when not empty
};

class Tail {
public:
    Tail(asio::io_context& io, Options opts, Url url)
        : opts_(std::move(opts)), url_(std::move(url)), resolver_(io), ws_(io) {}

    awaitable<Outcome> run() {
        const std::string where = url_.host_header;
        auto [rec, endpoints] = co_await resolver_.async_resolve(url_.host, url_.port, kAsTuple);
        if (rec) co_return fail("cannot connect to " + where + ": " + qc::error_code_text(rec));
        auto& tcp_stream = beast::get_lowest_layer(ws_);
        auto [cec, ep] = co_await tcp_stream.async_connect(endpoints, kAsTuple);
        (void)ep;
        if (stopped_) co_return Outcome{};
        if (cec) co_return fail("cannot connect to " + where + ": " + qc::error_code_text(cec));
        beast::error_code nodelay_ec;
        tcp_stream.socket().set_option(tcp::no_delay(true), nodelay_ec);

        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        ws_.read_message_max(64ull << 20);
        websocket::response_type res;
        auto [hec] = co_await ws_.async_handshake(res, url_.host_header, build_target(url_, opts_),
                                                  kAsTuple);
        if (stopped_) co_return Outcome{};
        if (hec) {
            if (res.result_int() != 0 && res.result() != http::status::switching_protocols) {
                std::string body = res.body();
                while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
                co_return fail("server refused the subscription: HTTP " +
                               std::to_string(res.result_int()) + ": " + body);
            }
            co_return fail("handshake with " + where + " failed: " + qc::error_code_text(hec));
        }

        std::optional<qc::tail::Decompressor> decompressor;
        Output out;
        beast::flat_buffer buffer;
        std::string text;
        std::string error;
        std::uint64_t received = 0;
        while (opts_.count == 0 || received < opts_.count) {
            buffer.clear();
            auto [rec2, n] = co_await ws_.async_read(buffer, kAsTuple);
            (void)n;
            if (stopped_) break;
            if (rec2) {
                out.flush();
                if (is_closed(rec2)) co_return fail("server closed the connection");
                co_return fail("connection lost: " + qc::error_code_text(rec2));
            }
            std::string_view payload(static_cast<const char*>(buffer.data().data()), buffer.size());
            if (ws_.got_binary()) {
                if (!decompressor) decompressor.emplace(qc::dictionary());
                if (!decompressor->decode(payload, text, error)) {
                    out.flush();
                    co_return fail("cannot decompress a message: " + error);
                }
                payload = text;
            }
            if (!out.line(payload)) co_return output_failed();
            ++received;
        }
        if (!out.flush()) co_return output_failed();
        // Nothing more is wanted: the server never reads from subscribers,
        // so there is no closing handshake to wait for.
        beast::error_code ignored;
        tcp_stream.socket().close(ignored);
        co_return Outcome{};
    }

    // SIGINT/SIGTERM: what was printed is kept; the run ends with status 0.
    void stop() {
        stopped_ = true;
        beast::error_code ignored;
        resolver_.cancel();
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    static Outcome fail(std::string message) { return Outcome{1, std::move(message)}; }

    static Outcome output_failed() {
        // A reader that went away (`| head`) is an ordinary end, not an error.
        if (errno == EPIPE) return Outcome{0, ""};
        return fail(std::string("cannot write to standard output: ") + qc::os_error_text(errno));
    }

    Options opts_;
    Url url_;
    tcp::resolver resolver_;
    websocket::stream<beast::tcp_stream> ws_;
    bool stopped_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    Options opts;
    CLI::App app{"Subscribes to a quillcast server and prints each event as one JSON line",
                 "quillcast-tail"};
    app.add_option("--url", opts.url, "WebSocket address of the subscribe endpoint")
        ->default_val(opts.url);
    app.add_option("--collection", opts.collections,
                   "Only commits to this collection (repeatable)");
    app.add_option("--did", opts.dids, "Only events of this DID (repeatable)");
    app.add_flag("--compress", opts.compress, "Ask for zstd-compressed messages");
    app.add_option("--count", opts.count, "Exit after this many events (0: until stopped)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }
    auto url = parse_url(opts.url);
    if (!url) {
        std::fprintf(stderr, "quillcast-tail: invalid URL %s: expected ws://HOST:PORT/PATH\n",
                     opts.url.c_str());
        return 2;
    }

    // A closed standard output shows up as a write error (EPIPE), so that
    // buffered lines are not lost to a signal.
    std::signal(SIGPIPE, SIG_IGN);

    asio::io_context io(1);
    Tail tail(io, std::move(opts), std::move(*url));
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) tail.stop();
    });
    Outcome outcome{1, "stopped before finishing"};
    asio::co_spawn(io, tail.run(), [&](std::exception_ptr ep, Outcome result) {
        if (ep) {
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                result = Outcome{1, e.what()};
            }
        }
        outcome = std::move(result);
        // The stream's own timers (handshake and close timeouts) may still
        // be pending; nothing is left to wait for.
        io.stop();
    });
    io.run();
    std::fflush(stdout);
    if (!outcome.message.empty()) std::fprintf(stderr, "quillcast-tail: %s\n", outcome.message.c_str());
    return outcome.status;
}
