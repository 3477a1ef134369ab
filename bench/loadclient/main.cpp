// quillcast-loadclient: many WebSocket subscribers in one process, reading
// as fast as they can. Each connection is a bare TCP socket and a read
// buffer on a single-threaded epoll loop (one loop per --threads); frames
// are parsed in place, every message is checked (order and completeness
// from its sequence number, exact bytes against the rebuilt event text,
// every compressed message decoded with the dictionary), and latency is
// taken as the read time minus the event's time_us.
//
// Output on stdout, one JSON object per line: {"event":"connected",...}
// once every handshake has finished, {"event":"window-start"} when the
// measured window opens (at the first delivered message), and
// {"event":"summary",...} when it closes. Diagnostics go to stderr.

#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <zstd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dictionary.hpp"
#include "expected.hpp"
#include "handshake.hpp"
#include "latency.hpp"
#include "wire.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace qc::loadclient {
namespace {

// Subscriber classes. The values index kClassNames, Options::counts, the filters array and each
// worker's stats_, so kClassCount must stay last and the name table must keep the same order.
enum Cls : std::size_t { kText, kCompressed, kCollection, kDid, kIdle, kClassCount };
constexpr std::array<const char*, kClassCount> kClassNames = {"text", "compressed", "collection", "did",
                                                              "idle"};

// Command-line settings. main fills them once, and every worker then reads them by reference for
// the whole run. counts holds how many subscribers of each class to open.
struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 6008;
    std::array<std::uint64_t, kClassCount> counts{};
    std::string collection = "app.example.feed.post";
    // Stays empty unless given. run() then substitutes busiest_did, but only when DID-filtered
    // subscribers were requested.
    std::string did;  // empty: the busiest DID of the synthetic stream
    std::string idle_collection = "quillcast.bench.idle";
    double duration = 10;
    double start_timeout = 10;
    double connect_timeout = 120;
    std::uint64_t seed = 1;
    unsigned threads = 1;
    unsigned source_addrs = 1;
    // main turns 0 into 1. With N > 1, on_frame compares only every Nth message of a worker
    // against its expected text.
    unsigned verify_every = 1;
    bool no_verify = false;
    bool linger = false;
    std::size_t read_buffer = 64 * 1024;
    // Per worker: run() starts this many handshakes, and each handshake that finishes or is given
    // up starts the next pending one.
    unsigned max_pending = 256;
    // Extra attempts after a failed connect or handshake. The pause before attempt k is 100·k ms.
    unsigned retries = 3;
};

// The main thread sets this around the measured window. Workers sample it once per completed read
// into in_window_, so all frames of one read fall on the same side.
std::atomic<bool> g_in_window{false};
// Set after the window closes. Each worker's 20 ms tick sees it and stops its io_context.
std::atomic<bool> g_stop{false};
// Set by the first data frame any worker accepts. The main thread waits for it before opening the
// window.
std::atomic<bool> g_first_message{false};
// Number of the last SIGINT or SIGTERM. A nonzero value cuts every sleep_until wait short and ends
// --linger.
std::atomic<int> g_signal{0};
// Counts handshakes that ended either way, upgraded or given up. run() compares it with the total
// requested.
std::atomic<std::uint64_t> g_handshakes_done{0};
std::atomic<std::uint64_t> g_connected{0};
std::atomic<int> g_reports_left{8};  // diagnostic lines on stderr, for all threads

template <class... Args>
void report(fmt::format_string<Args...> f, Args&&... args) {
    // fetch_sub returns the previous value, so calls one to eight see 8 down to 1 and print. Later
    // calls see zero or less and drop the line, while the counters still record the event.
    if (g_reports_left.fetch_sub(1, std::memory_order_relaxed) <= 0) return;
    std::string line = fmt::format(f, std::forward<Args>(args)...);
    std::fprintf(stderr, "quillcast-loadclient: %s\n", line.c_str());
}

// Wall-clock microseconds rather than a steady clock, because latency subtracts the event's
// time_us. That difference only means something if both sides share the realtime epoch.
std::int64_t realtime_us() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Truncates to whole microseconds: tv_sec 2 and tv_nsec 5,000,999 give 2,005,000.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Counters for one class in one worker. Only that worker's thread touches them, and run() merges
// them after the threads have joined.
struct ClassStats {
    std::uint64_t requested = 0, connected = 0, failed = 0, closed_by_server = 0, ended_abruptly = 0;
    std::uint64_t read_errors = 0, silent = 0, retried = 0;
    // inside the measured window
    std::uint64_t msgs = 0, payload_bytes = 0, wire_bytes = 0, text_bytes = 0;
    // over the whole run
    std::uint64_t all_msgs = 0, lost = 0, reordered = 0, duplicated = 0, mismatched = 0, verified = 0;
    std::uint64_t unexpected = 0, undecodable = 0, unparsed = 0, bad_frames = 0, bad_zstd_head = 0;
    // Receives samples only inside the measured window.
    LatencyHistogram lat;

    // Field-by-field sum. A new counter must be added here and in class_json, or it never reaches
    // the summary.
    void merge(const ClassStats& o) {
        requested += o.requested;
        connected += o.connected;
        failed += o.failed;
        closed_by_server += o.closed_by_server;
        ended_abruptly += o.ended_abruptly;
        read_errors += o.read_errors;
        silent += o.silent;
        retried += o.retried;
        msgs += o.msgs;
        payload_bytes += o.payload_bytes;
        wire_bytes += o.wire_bytes;
        text_bytes += o.text_bytes;
        all_msgs += o.all_msgs;
        lost += o.lost;
        reordered += o.reordered;
        duplicated += o.duplicated;
        mismatched += o.mismatched;
        verified += o.verified;
        unexpected += o.unexpected;
        undecodable += o.undecodable;
        unparsed += o.unparsed;
        bad_frames += o.bad_frames;
        bad_zstd_head += o.bad_zstd_head;
        lat.merge(o.lat);
    }
};

// Percent-encodes a query value, leaving letters, digits and -._~: as they are. For example, "a
// b/c" becomes "a%20b%2Fc".
std::string url_encode(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ':') {
            out += static_cast<char>(c);
        } else {
            // Each byte is read as unsigned, so a high byte such as 0xC3 prints as "%C3" with two
            // uppercase hex digits.
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// Deleters that let unique_ptr own the zstd decoder objects.
struct ZstdDctxFree {
    void operator()(ZSTD_DCtx* d) const noexcept { ZSTD_freeDCtx(d); }
};
struct ZstdDdictFree {
    void operator()(ZSTD_DDict* d) const noexcept { ZSTD_freeDDict(d); }
};

class Worker;

// One subscriber connection. Its Worker's conns_ owns it through a unique_ptr, so its address
// stays fixed while async handlers hold &c.
struct Conn {
    Conn(Worker& w, Cls c, asio::io_context& ctx) : worker(&w), cls(c), sock(ctx) {}
    Worker* worker;
    Cls cls;
    tcp::socket sock;
    // len bytes at the front of buf are valid, and cap is its size. The buffer is 4096 bytes
    // during the handshake and is replaced after the 101 response.
    std::unique_ptr<unsigned char[]> buf;
    std::size_t cap = 0, len = 0;
    // The upgrade request. It must live until async_write completes, it is resent on retries, and
    // it is dropped after the 101 response.
    std::string request;
    // The Sec-WebSocket-Accept value the server must return for this connection's key.
    std::string accept;
    // Highest sequence number seen, or -1 before the first message. Order checks therefore begin
    // with the second message.
    std::int64_t last_seq = -1;
    std::uint64_t received = 0;
    bool upgraded = false;
    bool closed = false;  // Close frame seen
    bool done = false;    // socket finished
    // When --source-addrs > 1, the connection binds to the local address 127.0.0.(1 + source).
    std::uint32_t source = 0;
    unsigned attempts = 0;
};

// One single-threaded event loop with its own connections, zstd decoder, Expected cache and
// statistics. Only opts_, filters_ and the dictionary are shared with other workers, and those are
// only read.
class Worker {
public:
    // Seeding rng_ from the index gives each worker different but reproducible WebSocket keys. The
    // UNSAFE concurrency hint turns off Asio's internal locking, which fits because only this
    // worker's thread runs ctx_.
    Worker(const Options& opts, const std::array<Filter, kClassCount>& filters, const ZSTD_DDict* ddict,
           unsigned index)
        : opts_(opts), filters_(filters), expected_(opts.seed), rng_(0x5eed + index),
          ctx_(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE), tick_(ctx_) {
        // The decoder references the prepared dictionary that run() owns. run() keeps it alive
        // until every worker is destroyed.
        dctx_.reset(ZSTD_createDCtx());
        ZSTD_DCtx_refDDict(dctx_.get(), ddict);
        // Starting decompression buffer. decompress doubles it as needed, and it keeps its size
        // afterwards.
        dbuf_.resize(64 * 1024);
        // make_address accepts only a literal IP address. No name lookup is done here.
        endpoint_ = tcp::endpoint(asio::ip::make_address(opts.host), opts.port);
    }

    // Prepares a connection with its request built but opens nothing. Every add must happen before
    // run(), because conns_ is not locked.
    void add(Cls cls, std::uint32_t source) {
        auto c = std::make_unique<Conn>(*this, cls, ctx_);
        c->source = source;
        std::string target = "/subscribe";
        switch (cls) {
            case kText: break;
            case kCompressed: target += "?compress=true"; break;
            case kCollection: target += "?wantedCollections=" + url_encode(opts_.collection); break;
            // Uses the resolved DID from filters_, which may be the busiest one, so the query and
            // the local filter checks agree.
            case kDid: target += "?wantedDids=" + url_encode(filters_[kDid].did); break;
            case kIdle: target += "?wantedCollections=" + url_encode(opts_.idle_collection); break;
            default: break;
        }
        std::string key = make_ws_key(rng_);
        c->accept = ws_accept_for(key);
        c->request = upgrade_request(fmt::format("{}:{}", opts_.host, opts_.port), target, key);
        stats_[cls].requested++;
        conns_.push_back(std::move(c));
    }

    // Starts the first batch of handshakes and the tick, then runs the loop until the tick sees
    // g_stop.
    void run() {
        // For example, with 10,000 connections and max_pending 256, 256 start now and each
        // completion starts conns_[next_].
        std::size_t first = std::min<std::size_t>(opts_.max_pending, conns_.size());
        for (; next_ < first; ++next_) start(*conns_[next_]);
        arm_tick();
        ctx_.run();
        // Connections that never got their 101 before the end count as failed.
        for (auto& c : conns_) {
            // Counts connections that never upgraded and were never given up, for example a retry
            // still waiting or a head half read when the loop stopped. Give-ups were already
            // counted in fail().
            if (!c->upgraded && !c->done) stats_[c->cls].failed++;
            // Upgraded connections with no data frame and no Close. Idle subscribers are left out
            // because their filter should deliver nothing.
            if (c->upgraded && !c->closed && c->received == 0 && c->cls != kIdle) stats_[c->cls].silent++;
        }
    }

    const std::array<ClassStats, kClassCount>& stats() const { return stats_; }

private:
    // The 20 ms poll is the only way g_stop reaches this loop. It also keeps ctx_.run() from
    // returning once every connection has finished.
    void arm_tick() {
        tick_.expires_after(std::chrono::milliseconds(20));
        tick_.async_wait([this](boost::system::error_code) {
            if (g_stop.load(std::memory_order_relaxed)) {
                // stop() abandons pending handlers. The sockets themselves close later, when
                // conns_ is destroyed.
                ctx_.stop();
                return;
            }
            arm_tick();
        });
    }

    // Runs once per connection, either on the 101 response or on the final failure. That keeps the
    // global count and the in-flight window exact.
    void handshake_finished() {
        g_handshakes_done.fetch_add(1, std::memory_order_relaxed);
        if (next_ < conns_.size()) {
            start(*conns_[next_]);
            ++next_;
        }
    }

    // A handshake that failed is tried again a few times after a pause, as
    // a real client would: a server busy accepting thousands of connections
    // may let its listen queue overflow.
    void fail(Conn& c, std::string_view what) {
        // Closing the socket and emptying the buffer lets a retry start from a fresh socket, which
        // async_connect reopens, and an empty head.
        boost::system::error_code ignored;
        c.sock.close(ignored);
        c.len = 0;
        if (c.attempts < opts_.retries && !g_stop.load(std::memory_order_relaxed)) {
            ++c.attempts;
            stats_[c.cls].retried++;
            // For example, with --retries 3 the pauses are 100, 200 and 300 ms. The shared_ptr
            // captured by the handler keeps the timer alive until it fires.
            auto t = std::make_shared<asio::steady_timer>(ctx_, std::chrono::milliseconds(100 * c.attempts));
            // c is captured by reference. That holds because conns_ keeps every Conn for the
            // Worker's lifetime.
            t->async_wait([this, &c, t](boost::system::error_code) { start(c); });
            return;
        }
        stats_[c.cls].failed++;
        c.done = true;
        report("{} subscriber not connected: {}", kClassNames[c.cls], what);
        handshake_finished();
    }

    // Optionally binds a local source address, then connects, writes the request and starts
    // reading the response head.
    void start(Conn& c) {
        boost::system::error_code ec;
        if (opts_.source_addrs > 1) {
            // Several local addresses widen the ephemeral port space for
            // runs with more connections than one address has ports.
            c.sock.open(tcp::v4(), ec);
            if (!ec) {
                int one = 1;
                ::setsockopt(c.sock.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
                asio::ip::address_v4::bytes_type b{127, 0, 0, static_cast<unsigned char>(1 + c.source)};
                c.sock.bind(tcp::endpoint(asio::ip::address_v4(b), 0), ec);
            }
            if (ec) return fail(c, ec.message());
        }
        c.sock.async_connect(endpoint_, [this, &c](boost::system::error_code ec) {
            if (ec) return fail(c, "connect: " + ec.message());
            asio::async_write(c.sock, asio::buffer(c.request),
                              [this, &c](boost::system::error_code ec, std::size_t) {
                                  if (ec) return fail(c, "write: " + ec.message());
                                  // Allocates the head buffer only once the request is out. A head
                                  // that fills it without ending fails in on_head.
                                  c.cap = 4096;
                                  c.buf.reset(new unsigned char[c.cap]);
                                  read_head(c);
                              });
        });
    }

    void read_head(Conn& c) {
        c.sock.async_read_some(asio::buffer(c.buf.get() + c.len, c.cap - c.len),
                               [this, &c](boost::system::error_code ec, std::size_t n) {
                                   if (ec) return fail(c, "reading the response: " + ec.message());
                                   c.len += n;
                                   on_head(c);
                               });
    }

    // Waits for the blank line that ends the head, then checks for status 101 and the expected
    // accept key. It then swaps in the per-class read buffer, keeping any frame bytes that arrived
    // with the head.
    void on_head(Conn& c) {
        std::string_view have(reinterpret_cast<const char*>(c.buf.get()), c.len);
        std::size_t end = have.find("\r\n\r\n");
        if (end == std::string_view::npos) {
            // A full 4096-byte buffer without a terminating blank line fails, and is retried like
            // any handshake failure.
            if (c.len == c.cap) return fail(c, "response head too long");
            return read_head(c);
        }
        UpgradeResponse r = parse_upgrade_response(have.substr(0, end));
        if (!r.problem.empty()) return fail(c, r.problem);
        if (r.status != 101) {
            // Adds up to 200 bytes after the head, normally the error body, to the diagnostic.
            return fail(c, fmt::format("HTTP {}: {}", r.status, have.substr(end + 4, 200)));
        }
        if (r.accept != c.accept) return fail(c, "wrong sec-websocket-accept");
        c.upgraded = true;
        // Assigning an empty string releases the request's allocation.
        c.request = std::string();  // free it: only the read buffer stays
        stats_[c.cls].connected++;
        g_connected.fetch_add(1, std::memory_order_relaxed);
        // Bytes after the head are already frames.
        std::size_t rest = c.len - (end + 4);
        // Idle subscribers expect nothing and get 2 KiB, DID-filtered ones see a trickle and get
        // 16 KiB, and the rest get --read-buffer. consume grows any of these when one frame does
        // not fit.
        std::size_t want = c.cls == kIdle ? 2048 : c.cls == kDid ? 16 * 1024 : opts_.read_buffer;
        // max(want, rest) makes sure bytes already read past the head fit. For example, an idle
        // connection with 3000 leftover bytes gets 3000.
        std::unique_ptr<unsigned char[]> nb(new unsigned char[std::max(want, rest)]);
        std::memcpy(nb.get(), c.buf.get() + end + 4, rest);
        c.buf = std::move(nb);
        c.cap = std::max(want, rest);
        c.len = rest;
        // Releases the next pending handshake before any frames are processed.
        handshake_finished();
        if (c.len) {
            // Leftover frames get a fresh timestamp and window flag like any read. Their bytes are
            // not added to wire_bytes.
            now_ = realtime_us();
            in_window_ = g_in_window.load(std::memory_order_relaxed);
            consume(c);
        }
        read(c);
    }

    void read(Conn& c) {
        c.sock.async_read_some(asio::buffer(c.buf.get() + c.len, c.cap - c.len),
                               [this, &c](boost::system::error_code ec, std::size_t n) { on_read(c, ec, n); });
    }

    // On error, classifies the end and posts no further read, so the connection leaves the loop.
    // Otherwise it stamps time and window once, handles the frames and reads again.
    void on_read(Conn& c, boost::system::error_code ec, std::size_t n) {
        if (ec) {
            ClassStats& st = stats_[c.cls];
            // End of stream after a Close frame is the normal end. Without one, it counts as
            // ended_abruptly.
            if (ec == asio::error::eof) {
                if (!c.closed) st.ended_abruptly++;
            } else if (ec != asio::error::operation_aborted) {
                st.read_errors++;
                report("{} subscriber read failed: {}", kClassNames[c.cls], ec.message());
            }
            c.done = true;
            boost::system::error_code ignored;
            c.sock.close(ignored);
            return;
        }
        c.len += n;
        // All frames of one read share this timestamp, so latency is taken at read completion, not
        // per frame.
        now_ = realtime_us();
        in_window_ = g_in_window.load(std::memory_order_relaxed);
        // Raw bytes on the socket, including frame headers and, for compressed subscribers, the
        // compressed payload.
        if (in_window_) stats_[c.cls].wire_bytes += n;
        consume(c);
        read(c);
    }

    // Handles every complete frame in the buffer, then keeps the partial
    // tail at the front (growing the buffer if one frame does not fit).
    void consume(Conn& c) {
        // Walks the frames from the front, and each complete frame is handled in place in buf.
        std::size_t pos = 0;
        std::size_t need = 0;
        for (;;) {
            FrameHeader h;
            // Stops when parse_frame_header reports no usable header. The remaining bytes wait for
            // the next read.
            if (!parse_frame_header(c.buf.get() + pos, c.len - pos, h)) break;
            std::size_t total = h.header_len + static_cast<std::size_t>(h.payload_len);
            // The header is complete but the payload is not, so the frame's full size is
            // remembered for the growth check below.
            if (c.len - pos < total) {
                need = total;
                break;
            }
            on_frame(c, h, c.buf.get() + pos + h.header_len);
            pos += total;
        }
        // Moves the partial tail to the front so the next read appends to it. For example, len
        // 70,000 and pos 65,000 leave 5,000 bytes and len 5,000.
        if (pos) {
            std::memmove(c.buf.get(), c.buf.get() + pos, c.len - pos);
            c.len -= pos;
        }
        // Grows only when the pending frame exceeds the whole buffer, at least doubling it. At cap
        // 16 KiB, a 20 KiB frame gives 32 KiB and a 100 KiB frame gives 100 KiB.
        if (need > c.cap) {
            std::size_t ncap = std::max(need, c.cap * 2);
            std::unique_ptr<unsigned char[]> nb(new unsigned char[ncap]);
            std::memcpy(nb.get(), c.buf.get(), c.len);
            c.buf = std::move(nb);
            c.cap = ncap;
        }
    }

    // Checks one frame in turn: its shape, opcode and class-specific decoding, then order by
    // sequence number, filter membership and exact text.
    void on_frame(Conn& c, const FrameHeader& h, const unsigned char* payload) {
        ClassStats& st = stats_[c.cls];
        std::size_t plen = static_cast<std::size_t>(h.payload_len);
        // Malformed frames are counted and reported but still handled below.
        if (h.masked || h.rsv != 0 || !h.fin) {
            st.bad_frames++;
            report("{} subscriber got a malformed frame (masked {}, rsv {}, fin {})", kClassNames[c.cls],
                   h.masked, h.rsv, h.fin);
        }
        // A Close frame only marks the connection closed, and no reply is sent. A non-empty Close
        // payload also counts as a bad frame.
        if (h.opcode == 0x8) {
            c.closed = true;
            st.closed_by_server++;
            if (plen != 0) st.bad_frames++;
            return;
        }
        // Compressed subscribers expect binary frames (0x2) and the others text frames (0x1). Any
        // other opcode, pings included, is counted as bad and skipped.
        std::uint8_t want = c.cls == kCompressed ? 0x2 : 0x1;
        if (h.opcode != want) {
            st.bad_frames++;
            report("{} subscriber got opcode {}", kClassNames[c.cls], h.opcode);
            return;
        }
        // Loading first avoids an atomic store on every message.
        if (!g_first_message.load(std::memory_order_relaxed)) g_first_message.store(true);
        ++c.received;
        st.all_msgs++;
        if (in_window_) {
            st.msgs++;
            st.payload_bytes += plen;
        }
        // Any data frame on an idle subscriber is unexpected and is not checked further.
        if (c.cls == kIdle) {
            st.unexpected++;
            return;
        }

        std::string_view text;
        if (c.cls == kCompressed) {
            ZstdHead z = parse_zstd_head(payload, plen);
            // The head must be valid, carry no checksum and no content size, and name the built-in
            // dictionary. A mismatch is counted, but decoding is still tried.
            if (!z.valid || z.checksum || z.content_size || z.dict_id != kDictionaryId) {
                st.bad_zstd_head++;
                report("compressed frame head: valid {} checksum {} content size {} dictionary {}", z.valid,
                       z.checksum, z.content_size, z.dict_id);
            }
            if (!decompress(payload, plen, text)) {
                st.undecodable++;
                return;
            }
        } else {
            text = std::string_view(reinterpret_cast<const char*>(payload), plen);
        }
        if (in_window_) st.text_bytes += text.size();

        std::int64_t seq = 0, time_us = 0;
        // Reads seq and time_us from the text. Messages without them are counted as unparsed and
        // skip the order and text checks.
        if (!scan_event(text, seq, time_us)) {
            st.unparsed++;
            report("{} subscriber: no sequence number in {}", kClassNames[c.cls], text.substr(0, 200));
            return;
        }
        // For example, now_ 1,000,500 and time_us 1,000,000 give 500 µs. A negative result from
        // clock skew is recorded as 0 by add.
        if (in_window_) st.lat.add(now_ - time_us);

        const Filter& f = filters_[c.cls];
        // True for the collection and DID classes. The idle class has already returned above.
        bool filtered = !f.collection.empty() || !f.did.empty();
        // Order is checked against the highest sequence seen. Equal counts as duplicated, lower as
        // reordered, and a jump of more than one is a gap.
        if (c.last_seq >= 0) {
            if (seq == c.last_seq) {
                st.duplicated++;
            } else if (seq < c.last_seq) {
                st.reordered++;
            } else if (seq > c.last_seq + 1) {
                std::int64_t gap = seq - c.last_seq - 1;
                // Without a filter the whole gap is lost, so last 10 then 14 loses 3. A filtered
                // subscriber under --no-verify cannot tell skipped events from lost ones, so
                // nothing is counted.
                if (!filtered || opts_.no_verify) {
                    if (!filtered) st.lost += static_cast<std::uint64_t>(gap);
                } else {
                    // A filtered subscriber may skip only events its filter rejects.
                    for (std::int64_t s = c.last_seq + 1; s < seq; ++s)
                        if (expected_.matches(f, s)) st.lost++;
                }
            }
        }
        // last_seq never moves backwards, so a later message is still compared with the highest
        // sequence seen.
        if (seq > c.last_seq) c.last_seq = seq;

        // --no-verify stops here, after the order checks and before the filter and text checks.
        if (opts_.no_verify) return;
        // The filter check runs on every message, whatever --verify-every says.
        if (filtered && !expected_.matches(f, seq)) {
            st.unexpected++;
            report("{} subscriber got event {} that its filter rejects", kClassNames[c.cls], seq);
        }
        // verify_tick_ counts across all of this worker's connections. It only advances when
        // verify_every > 1, and then messages 0, N, 2N and so on of this worker are compared.
        if (opts_.verify_every > 1 && (verify_tick_++ % opts_.verify_every) != 0) return;
        // The expected text is rebuilt from seq and the received time_us, and Expected caches it
        // by sequence number.
        std::string_view want_text = expected_.text(seq, time_us);
        if (want_text == text) {
            st.verified++;
        } else {
            st.mismatched++;
            report("{} subscriber: event {} differs from the expected text\n  got:  {}\n  want: {}",
                   kClassNames[c.cls], seq, text.substr(0, 300), want_text.substr(0, 300));
        }
    }

    // One zstd frame, decoded with the dictionary (streaming: the frames do
    // not state their decoded size). The frame must fill the payload exactly.
    bool decompress(const unsigned char* p, std::size_t n, std::string_view& out) {
        // Resetting the session keeps the referenced dictionary and drops the previous message's
        // state.
        ZSTD_DCtx_reset(dctx_.get(), ZSTD_reset_session_only);
        ZSTD_inBuffer in{p, n, 0};
        std::size_t used = 0;
        for (;;) {
            // Doubles the buffer when less than 1 KiB is free, for example from 64 KiB to 128 KiB.
            // The output pointer is recomputed after any resize.
            if (dbuf_.size() - used < 1024) dbuf_.resize(dbuf_.size() * 2);
            ZSTD_outBuffer o{dbuf_.data() + used, dbuf_.size() - used, 0};
            std::size_t r = ZSTD_decompressStream(dctx_.get(), &o, &in);
            if (ZSTD_isError(r)) {
                report("compressed message does not decode: {}", ZSTD_getErrorName(r));
                return false;
            }
            used += o.pos;
            // r == 0 means the frame is fully decoded and flushed.
            if (r == 0) {
                if (in.pos != in.size) {
                    report("compressed message holds bytes after its frame");
                    return false;
                }
                break;
            }
            // Input is exhausted while output space remains and the frame is unfinished, so the
            // message is truncated. If the output was full instead, the loop grows the buffer and
            // continues.
            if (in.pos == in.size && o.pos < o.size) {
                report("compressed message ends inside its frame");
                return false;
            }
        }
        // The view points into dbuf_ and is valid only until the next decompress. on_frame
        // finishes with it first.
        out = std::string_view(dbuf_.data(), used);
        return true;
    }

    // Both references point at run()'s objects, which outlive the worker threads.
    const Options& opts_;
    const std::array<Filter, kClassCount>& filters_;
    Expected expected_;
    std::mt19937_64 rng_;
    asio::io_context ctx_;
    asio::steady_timer tick_;
    tcp::endpoint endpoint_;
    std::unique_ptr<ZSTD_DCtx, ZstdDctxFree> dctx_;
    std::string dbuf_;
    std::array<ClassStats, kClassCount> stats_{};
    // Set once per completed read, before consume, and read by on_frame.
    std::int64_t now_ = 0;
    bool in_window_ = false;
    std::uint64_t verify_tick_ = 0;
    // Index of the next connection in conns_ that has not been started.
    std::size_t next_ = 0;
    // Declared last so that sockets close before the loop they belong to.
    std::vector<std::unique_ptr<Conn>> conns_;
};

// User plus system CPU time of the whole process, all threads included. For example, 1.5 s user
// and 0.25 s system give 1.75.
double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The DID that occurs most often in the synthetic stream, so that a
// DID-filtered subscriber gets a steady trickle of events.
std::string busiest_did(std::uint64_t seed) {
    // Counts the DIDs of the first 20,000 events for this seed. std::map iterates in order and
    // only a strictly larger count replaces the best, so ties go to the DID that sorts first.
    replay::SyntheticEvents gen(seed);
    std::map<std::string, std::uint64_t> seen;
    for (std::uint64_t n = 0; n < 20000; ++n) seen[gen.event(n, 0).did]++;
    std::string best;
    std::uint64_t most = 0;
    for (auto& [did, count] : seen)
        if (count > most) {
            most = count;
            best = did;
        }
    return best;
}

// Raises the soft descriptor limit to the hard limit, since every connection needs one descriptor.
// Failure is ignored, and sockets that cannot be opened later fail and are counted.
void raise_fd_limit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// Builds one "name":{...} member. Rates divide by the window, or by 1 when it is zero: 50,000
// messages over 10 s give 5000 msgs_per_s.
std::string class_json(const char* name, const ClassStats& s, double window_s) {
    double secs = window_s > 0 ? window_s : 1;
    return fmt::format(
        "\"{}\":{{\"requested\":{},\"connected\":{},\"failed\":{},\"closed_by_server\":{},"
        "\"ended_abruptly\":{},\"read_errors\":{},\"silent\":{},\"retried\":{},\"msgs\":{},\"msgs_per_s\":{:.0f},"
        "\"payload_bytes\":{},\"payload_bytes_per_s\":{:.0f},\"wire_bytes\":{},\"text_bytes\":{},"
        "\"all_msgs\":{},\"lost\":{},\"reordered\":{},\"duplicated\":{},\"mismatched\":{},\"verified\":{},"
        "\"unexpected\":{},\"undecodable\":{},\"unparsed\":{},\"bad_frames\":{},\"bad_zstd_head\":{},"
        "\"latency_samples\":{},\"p50_us\":{},\"p99_us\":{},\"max_us\":{}}}",
        name, s.requested, s.connected, s.failed, s.closed_by_server, s.ended_abruptly, s.read_errors, s.silent,
        s.retried, s.msgs, static_cast<double>(s.msgs) / secs, s.payload_bytes, static_cast<double>(s.payload_bytes) / secs,
        s.wire_bytes, s.text_bytes, s.all_msgs, s.lost, s.reordered, s.duplicated, s.mismatched, s.verified,
        s.unexpected, s.undecodable, s.unparsed, s.bad_frames, s.bad_zstd_head, s.lat.count(),
        s.lat.quantile(0.50), s.lat.quantile(0.99), s.lat.max());
}

// Flushes each line so a reader on a pipe sees every event when it happens.
void emit(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The handler only stores to an atomic int.
void on_signal(int sig) { g_signal.store(sig); }

int run(const Options& opts) {
    raise_fd_limit();
    std::array<Filter, kClassCount> filters{};
    filters[kCollection].collection = opts.collection;
    // busiest_did scans 20,000 events, so it runs only when DID-filtered subscribers were
    // requested.
    if (opts.counts[kDid] > 0) filters[kDid].did = opts.did.empty() ? busiest_did(opts.seed) : opts.did;
    filters[kIdle].collection = opts.idle_collection;

    // One prepared dictionary for all workers. zstd allows a DDict to be referenced by decoder
    // contexts on several threads at once.
    std::unique_ptr<ZSTD_DDict, ZstdDdictFree> ddict(
        ZSTD_createDDict(qc::dictionary().data(), qc::dictionary().size()));
    if (!ddict) {
        std::fprintf(stderr, "quillcast-loadclient: cannot load the dictionary\n");
        return 1;
    }

    // A thread count of 0 is treated as 1.
    unsigned threads = std::max(1u, opts.threads);
    std::vector<std::unique_ptr<Worker>> workers;
    for (unsigned i = 0; i < threads; ++i)
        workers.push_back(std::make_unique<Worker>(opts, filters, ddict.get(), i));
    std::uint64_t total = 0;
    // Classes are interleaved so that every loop and every source address
    // carries its share of each.
    std::array<std::uint64_t, kClassCount> left = opts.counts;
    // Each pass takes one subscriber from every class that has some left. With 3 text and 1 DID,
    // the order is text, did, text, text.
    for (bool any = true; any;) {
        any = false;
        for (std::size_t k = 0; k < kClassCount; ++k) {
            if (left[k] == 0) continue;
            --left[k];
            any = true;
            // Connection number total goes to worker total % threads and source address total %
            // source_addrs. With 2 threads and 3 addresses, connection 2 goes to worker 0 with
            // source 2.
            workers[total % threads]->add(static_cast<Cls>(k),
                                          static_cast<std::uint32_t>(total % std::max(1u, opts.source_addrs)));
            ++total;
        }
    }

    // sa_flags stays 0, without SA_RESTART, so a signal interrupts the blocking fread of --linger
    // and the loop sees g_signal.
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // With SIGPIPE ignored, writing to a socket the server has closed fails with an error instead
    // of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::thread> pool;
    // Threads start only after every add. &w refers to an element of workers, which is not resized
    // afterwards.
    for (auto& w : workers) pool.emplace_back([&w] { w->run(); });

    using Clock = std::chrono::steady_clock;
    // Polls every 5 ms until pred holds, the time runs out or a signal arrives, and returns pred's
    // final value.
    auto sleep_until = [&](auto pred, double max_s) {
        auto end = Clock::now() + std::chrono::duration<double>(max_s);
        while (!pred() && Clock::now() < end && g_signal.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return pred();
    };

    auto t_start = Clock::now();
    // Waits for every handshake to succeed or be given up. If connect_timeout expires first, the
    // run continues anyway.
    sleep_until([&] { return g_handshakes_done.load() >= total; }, opts.connect_timeout);
    double connect_s = std::chrono::duration<double>(Clock::now() - t_start).count();
    emit(fmt::format("{{\"event\":\"connected\",\"requested\":{},\"connected\":{},\"seconds\":{:.3f},"
                     "\"collection\":\"{}\",\"did\":\"{}\"}}",
                     total, g_connected.load(), connect_s, filters[kCollection].collection, filters[kDid].did));

    // The window opens at the first message, or after start_timeout without one.
    bool got = sleep_until([] { return g_first_message.load(); }, opts.start_timeout);
    if (!got && g_signal.load() == 0)
        std::fprintf(stderr, "quillcast-loadclient: no message within %.1f s; measuring anyway\n",
                     opts.start_timeout);
    double cpu0 = cpu_seconds();
    auto w0 = Clock::now();
    g_in_window.store(true);
    emit("{\"event\":\"window-start\"}");
    // Sleeps for the full duration unless a signal arrives. window_s is measured, not assumed.
    sleep_until([] { return false; }, opts.duration);
    g_in_window.store(false);
    double window_s = std::chrono::duration<double>(Clock::now() - w0).count();
    double cpu = cpu_seconds() - cpu0;
    emit("{\"event\":\"window-end\"}");

    // Each worker leaves run() within about one 20 ms tick. join then makes its statistics visible
    // to this thread.
    g_stop.store(true);
    for (auto& t : pool) t.join();

    std::array<ClassStats, kClassCount> by_class{};
    for (auto& w : workers)
        for (std::size_t k = 0; k < kClassCount; ++k) by_class[k].merge(w->stats()[k]);
    ClassStats all;
    std::string classes;
    for (std::size_t k = 0; k < kClassCount; ++k) {
        all.merge(by_class[k]);
        // Classes with no requested subscribers are left out of "classes", but they are still
        // merged into the total.
        if (by_class[k].requested == 0) continue;
        if (!classes.empty()) classes += ',';
        classes += class_json(kClassNames[k], by_class[k], window_s);
    }
    emit(fmt::format("{{\"event\":\"summary\",\"window_s\":{:.3f},\"client_cpu_s\":{:.3f},\"client_cpu\":{:.3f},"
                     "\"threads\":{},\"verify_every\":{},\"classes\":{{{}}},{}}}",
                     window_s, cpu, cpu / (window_s > 0 ? window_s : 1), threads,
                     opts.no_verify ? 0 : opts.verify_every, classes, class_json("total", all, window_s)));
    // The workers have stopped, but their sockets stay open because the Worker objects live until
    // run() returns.
    if (opts.linger) {
        // The connections stay open until the caller has read the server's
        // figures: closing them first would count as failed sends there.
        char sink[256];
        // Waits until stdin reaches end of file, a read fails or a signal arrives.
        while (g_signal.load() == 0 && std::fread(sink, 1, sizeof sink, stdin) > 0) {
        }
    }
    return 0;
}

}  // namespace
}  // namespace qc::loadclient

int main(int argc, char** argv) {
    using namespace qc::loadclient;
    Options o;
    CLI::App app{"Many WebSocket subscribers in one process, for measuring quillcast-server", "quillcast-loadclient"};
    app.add_option("--host", o.host, "Server address (IPv4)")->capture_default_str();
    app.add_option("--port", o.port, "Subscriber listener port")->capture_default_str();
    app.add_option("--text", o.counts[kText], "Text subscribers (no filter)");
    app.add_option("--compressed", o.counts[kCompressed], "Compressed subscribers (compress=true)");
    app.add_option("--collection-filtered", o.counts[kCollection], "Subscribers filtered by --collection");
    app.add_option("--did-filtered", o.counts[kDid], "Subscribers filtered by --did");
    app.add_option("--idle", o.counts[kIdle], "Subscribers whose filter matches nothing");
    app.add_option("--collection", o.collection, "Collection of the collection-filtered class")->capture_default_str();
    app.add_option("--did", o.did, "DID of the DID-filtered class (default: the busiest synthetic DID)");
    app.add_option("--idle-collection", o.idle_collection, "Collection that no event carries")->capture_default_str();
    app.add_option("--duration", o.duration, "Seconds in the measured window")->capture_default_str();
    app.add_option("--start-timeout", o.start_timeout, "Seconds to wait for the first message")->capture_default_str();
    app.add_option("--connect-timeout", o.connect_timeout, "Seconds to wait for all handshakes")->capture_default_str();
    app.add_option("--seed", o.seed, "Seed of the synthetic stream (as given to quillcast-replay)")->capture_default_str();
    app.add_option("--threads", o.threads, "Event loops (threads)")->capture_default_str();
    app.add_option("--source-addrs", o.source_addrs, "Spread connections over 127.0.0.1..127.0.0.N")->capture_default_str();
    app.add_option("--verify-every", o.verify_every, "Compare every Nth message with its expected text")->capture_default_str();
    app.add_flag("--no-verify", o.no_verify, "Skip the byte and filter checks (order is still checked)");
    app.add_flag("--linger", o.linger, "Keep the connections open after the summary until stdin closes");
    app.add_option("--read-buffer", o.read_buffer, "Read buffer per busy connection, bytes")->capture_default_str();
    app.add_option("--max-pending", o.max_pending, "Handshakes in flight at once")->capture_default_str();
    app.add_option("--retries", o.retries, "Further attempts of a failed handshake")->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    // 0 would make the modulo in on_frame divide by zero, so it means every message.
    if (o.verify_every == 0) o.verify_every = 1;
    // The limit keeps 1 + source within one octet, so the last address is 127.0.0.254.
    if (o.source_addrs == 0 || o.source_addrs > 254) {
        std::fprintf(stderr, "quillcast-loadclient: --source-addrs must be 1..254\n");
        return 2;
    }
    return run(o);
}
