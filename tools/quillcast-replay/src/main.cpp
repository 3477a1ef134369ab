// quillcast-replay: a stand-in translator. It listens on a Unix socket,
// accepts one server connection at a time and writes events to it as frames
// (a 4-byte little-endian length, then one JSON document), from a JSON-lines
// file or generated synthetically, at a given rate or as fast as the reader
// takes them.

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "events_file.hpp"
#include "synthetic.hpp"

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using unix_socket = asio::local::stream_protocol::socket;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kAsTuple = asio::as_tuple(use_awaitable);

// A flat-out batch: large enough that one write system call carries many
// frames, small enough that time stamps stay fresh.
constexpr std::size_t kBatchBytes = 256 * 1024;
constexpr std::size_t kBatchEvents = 2048;

struct Options {
    std::string socket;
    std::string file;
    bool synthetic = false;
    double rate = 0;
    std::uint64_t count = 0;
    std::uint64_t seed = 1;
    bool loop = false;
    bool hold = false;
};

std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Where events come from: the lines of a file, or the synthetic generator.
class Feed {
public:
    explicit Feed(std::vector<std::string> lines, bool loop) : lines_(std::move(lines)), loop_(loop) {}
    explicit Feed(std::uint64_t seed) : synthetic_(std::in_place, seed) {}

    // False once a file without --loop is used up.
    bool has(std::uint64_t index) const { return synthetic_ || loop_ || index < lines_.size(); }

    // Appends event `index` as one frame.
    void append_frame(std::uint64_t index, std::string& out) {
        std::size_t at = out.size();
        out.append(4, '\0');
        if (synthetic_)
            synthetic_->encode(index, now_us(), out);
        else
            out += lines_[index % lines_.size()];
        auto len = static_cast<std::uint32_t>(out.size() - at - 4);
        for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((len >> (8 * i)) & 0xFF);
    }

private:
    std::vector<std::string> lines_;
    bool loop_ = false;
    std::optional<qc::replay::SyntheticEvents> synthetic_;
};

class Replay {
public:
    Replay(asio::io_context& io, Options opts, Feed feed)
        : opts_(std::move(opts)), feed_(std::move(feed)), acceptor_(io), timer_(io) {}

    // Binds and listens. A leading "@" (or the two characters "\0") names an
    // abstract socket; otherwise a stale socket file is removed first.
    std::optional<qc::Error> listen() {
        std::string name = opts_.socket;
        if (!name.empty() && name[0] == '@') {
            name[0] = '\0';
            abstract_ = true;
        } else if (name.rfind("\\0", 0) == 0) {
            name = std::string(1, '\0') + name.substr(2);
            abstract_ = true;
        } else if (!name.empty() && name[0] == '\0') {
            abstract_ = true;
        }
        auto fail = [&](const boost::system::error_code& ec) {
            return qc::Error("cannot listen on " + opts_.socket + ": " + qc::error_code_text(ec));
        };
        if (!abstract_) {
            struct stat st{};
            // Only a socket is removed: anything else in the way is the
            // user's file, and bind reports it.
            if (::lstat(name.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(name.c_str());
        }
        boost::system::error_code ec;
        asio::local::stream_protocol::endpoint ep;
        try {
            ep = asio::local::stream_protocol::endpoint(name);
        } catch (const boost::system::system_error& e) {
            return fail(e.code());
        }
        acceptor_.open(ep.protocol(), ec);
        if (!ec) acceptor_.bind(ep, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return fail(ec);
        bound_path_ = abstract_ ? std::string() : name;
        return std::nullopt;
    }

    awaitable<void> run() {
        std::fprintf(stderr, "quillcast-replay: listening on %s\n", opts_.socket.c_str());
        while (!stopping_ && !finished()) {
            auto [ec, sock] = co_await acceptor_.async_accept(kAsTuple);
            if (stopping_) break;
            if (ec) {
                // Transient accept failures (a full file table) must not end
                // the tool; pause briefly instead of spinning.
                std::fprintf(stderr, "quillcast-replay: accept failed: %s\n",
                             qc::error_code_text(ec).c_str());
                timer_.expires_after(std::chrono::milliseconds(100));
                co_await timer_.async_wait(kAsTuple);
                continue;
            }
            if (!started_) {
                started_ = true;
                start_ = Clock::now();
            }
            std::fprintf(stderr, "quillcast-replay: server connected\n");
            conn_ = &sock;
            co_await stream(sock);
            conn_ = nullptr;
            if (finished() && !stopping_ && opts_.hold) {
                // Keep the connection open (the reader sees no end of
                // stream) until a signal arrives.
                conn_ = &sock;
                timer_.expires_at(Clock::time_point::max());
                co_await timer_.async_wait(kAsTuple);
                conn_ = nullptr;
            }
        }
        end_ = Clock::now();
        close_all();
    }

    // SIGINT/SIGTERM: stop accepting and writing; run() returns.
    void stop() {
        stopping_ = true;
        close_all();
    }

    void summary() const {
        double secs = started_ ? std::chrono::duration<double>(end_ - start_).count() : 0.0;
        double rate = secs > 0 ? static_cast<double>(sent_) / secs : 0.0;
        std::fprintf(stderr, "quillcast-replay: sent %llu events in %.3f s (%.0f events/s)\n",
                     static_cast<unsigned long long>(sent_), secs, rate);
    }

    void remove_socket_file() const {
        if (!bound_path_.empty()) ::unlink(bound_path_.c_str());
    }

private:
    bool finished() const { return (opts_.count != 0 && sent_ >= opts_.count) || !feed_.has(next_); }

    void close_all() {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        timer_.cancel();
        if (conn_) conn_->close(ignored);
    }

    // Writes frames to one connection until the feed is used up, the count
    // is reached, the connection breaks or the tool is stopped. An event
    // counts as sent once its whole frame has been written; on a broken
    // connection the next connection goes on with the first event that was
    // not fully written.
    awaitable<void> stream(unix_socket& sock) {
        const auto conn_start = Clock::now();
        std::uint64_t conn_sent = 0;
        std::string buf;
        buf.reserve(kBatchBytes + 4096);
        std::vector<std::size_t> ends;
        while (!stopping_ && !finished()) {
            std::uint64_t want = kBatchEvents;
            if (opts_.rate > 0) {
                // Event k of this connection is due at conn_start + k / rate.
                double elapsed = std::chrono::duration<double>(Clock::now() - conn_start).count();
                auto due = static_cast<std::uint64_t>(elapsed * opts_.rate) + 1;
                if (due <= conn_sent) {
                    auto at = conn_start + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(
                                                   static_cast<double>(conn_sent) / opts_.rate));
                    timer_.expires_at(at);
                    co_await timer_.async_wait(kAsTuple);
                    continue;
                }
                want = std::min<std::uint64_t>(due - conn_sent, kBatchEvents);
            }
            if (opts_.count != 0) want = std::min(want, opts_.count - sent_);

            buf.clear();
            ends.clear();
            for (std::uint64_t i = 0; i < want && feed_.has(next_ + i); ++i) {
                feed_.append_frame(next_ + i, buf);
                ends.push_back(buf.size());
                if (buf.size() >= kBatchBytes) break;
            }
            auto [ec, written] = co_await asio::async_write(sock, asio::buffer(buf), kAsTuple);
            std::uint64_t done = 0;
            while (done < ends.size() && ends[done] <= written) ++done;
            next_ += done;
            sent_ += done;
            conn_sent += done;
            if (ec) {
                if (!stopping_)
                    std::fprintf(stderr, "quillcast-replay: server disconnected: %s\n",
                                 qc::error_code_text(ec).c_str());
                co_return;
            }
        }
    }

    Options opts_;
    Feed feed_;
    asio::local::stream_protocol::acceptor acceptor_;
    asio::steady_timer timer_;
    unix_socket* conn_ = nullptr;
    bool abstract_ = false;
    std::string bound_path_;
    bool stopping_ = false;
    bool started_ = false;
    Clock::time_point start_{}, end_{};
    std::uint64_t next_ = 0;  // index of the next event to send
    std::uint64_t sent_ = 0;  // frames fully written, over all connections
};

}  // namespace

int main(int argc, char** argv) {
    Options opts;
    CLI::App app{"Stand-in translator: serves events as frames on a Unix socket",
                 "quillcast-replay"};
    app.add_option("--socket", opts.socket,
                   "Unix socket to listen on (\"@name\" or \"\\0name\" for an abstract name)")
        ->required();
    auto* file = app.add_option("--file", opts.file,
                                "JSON-lines file of documents to send (blank lines skipped)");
    auto* synth = app.add_flag("--synthetic", opts.synthetic,
                               "Generate a realistic event mix (the default without --file)");
    file->excludes(synth);
    app.add_option("--rate", opts.rate, "Events per second (0: as fast as the reader takes them)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--count", opts.count, "Stop after this many events (0: until stopped)");
    app.add_option("--seed", opts.seed, "Seed of the synthetic events")->default_val(1);
    app.add_flag("--loop", opts.loop, "Repeat the file")->needs(file);
    app.add_flag("--hold", opts.hold,
                 "After the last event keep the connection open until stopped");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }

    std::optional<Feed> feed;
    if (!opts.file.empty()) {
        auto loaded = qc::replay::load_events_file(opts.file);
        if (auto* err = std::get_if<qc::Error>(&loaded)) {
            std::fprintf(stderr, "quillcast-replay: %s\n", err->message.c_str());
            return 1;
        }
        feed.emplace(std::move(std::get<std::vector<std::string>>(loaded)), opts.loop);
    } else {
        feed.emplace(opts.seed);
    }

    // A reader that goes away must show up as a write error, not a signal.
    std::signal(SIGPIPE, SIG_IGN);

    asio::io_context io(1);
    Replay replay(io, opts, std::move(*feed));
    if (auto err = replay.listen()) {
        std::fprintf(stderr, "quillcast-replay: %s\n", err->message.c_str());
        return 1;
    }
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) replay.stop();
    });
    asio::co_spawn(io, replay.run(), [&](std::exception_ptr) {
        boost::system::error_code ignored;
        signals.cancel(ignored);
    });
    io.run();
    replay.remove_socket_file();
    replay.summary();
    return 0;
}
