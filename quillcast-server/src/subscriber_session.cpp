// One subscriber connection, from the moment its 101 has gone out to the
// moment its socket is closed and counted. The whole lifetime is in this file:
//
//   start    gauge +1, opened +1, "subscriber connected", subscribe to the bus
//   receive  take what the bus holds for us (up to kMaxBatch events)
//              lagged  -> end "lagged"
//              closed  -> end "upstream_closed"
//              empty   -> park on the bus until something arrives
//              events  -> keep those the filter wants, write their frames
//   send     one gathered write of the kept frames; success -> count, receive
//                                                   failure -> end "send_error"
//   end      empty Close frame, close the socket, gauge -1, one dropout,
//            "subscriber disconnected", give the slot back
//
// After the handshake the socket is only ever written: every frame a server
// sends is unmasked and final, so each event's complete WebSocket frame is
// built once by the publisher (text, and binary when a compressed subscriber
// first asks) and the very same bytes are written to every subscriber's TCP
// socket. Nothing is read from the client, so its pings go unanswered and its
// Close is only noticed when a later write fails.
//
// Every handler of the connection runs on its strand, so nothing inside one
// connection ever runs in parallel and no member needs a lock.

#include "subscriber_session.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging.hpp"
#include "metrics.hpp"
#include "ws_frame.hpp"

namespace qc::ws_server {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
// The connection's socket, on the io_context's own executor type: the
// listener's sockets carry a polymorphic executor, which every operation
// would copy, query and release; this one is a plain pointer.
using Socket = net::basic_stream_socket<tcp, net::io_context::executor_type>;

namespace {

// The most events taken from the bus, and so written, at once. A write of
// more pieces than the kernel takes in one call (64) goes out in several
// calls of the same write; a larger batch still means fewer wake-ups, fewer
// completions and fewer metric updates per event when events come fast.
constexpr std::size_t kMaxBatch = 256;
// An idle connection keeps at most this many entries of room in its two
// vectors; a burst may grow them up to kMaxBatch, and the extra room is given
// back when the burst is over, so that thousands of quiet subscribers cost
// little while a steady trickle of events never allocates.
constexpr std::size_t kIdleCapacity = 16;
// Rounds in a row whose events all failed the filter before the connection
// lets others run: a subscriber that wants almost nothing of a busy bus would
// otherwise keep a thread to itself while it skips.
constexpr unsigned kRoundsBeforeYield = 8;

// A view of the buffers of one gathered write. Handing Asio the vector itself
// would copy it into the write operation; this copies two pointers.
struct BufferRange {
    using value_type = net::const_buffer;
    using const_iterator = const net::const_buffer*;
    const net::const_buffer* first;
    const net::const_buffer* last;
    const_iterator begin() const { return first; }
    const_iterator end() const { return last; }
};

template <class T>
void trim_to(std::vector<T>& v, std::size_t keep) {
    if (v.capacity() > keep) {
        std::vector<T> smaller;
        smaller.reserve(keep);
        v.swap(smaller);
    }
}

class SubscriberSession : public std::enable_shared_from_this<SubscriberSession> {
public:
    SubscriberSession(Socket socket, net::io_context& ioc, std::shared_ptr<WsState> state,
                      SubscriberFilter filter, bool compress, Slot slot)
        : socket_(std::move(socket)),
          strand_(net::make_strand(ioc)),
          state_(std::move(state)),
          filter_(std::move(filter)),
          slot_(std::move(slot)),
          compress_(compress) {}

    void run() {
        net::dispatch(strand_, [self = shared_from_this()] { self->on_start(); });
    }

private:
    std::string_view label() const { return compress_ ? "true" : "false"; }

    void on_start() {
        metrics::subscribers_connected().inc();
        metrics::subscribers_total().with_label("opened").inc();
        log::info(log::kTargetWs, "subscriber connected", {log::boolean("compress", compress_)});
        // Positioned at the current end of the bus: nothing published before
        // this point reaches the subscriber.
        rx_.emplace(state_->tx.subscribe());
        // While parked, events the filter rejects are stepped over by the
        // publisher instead of waking this connection only to drop them:
        // with thousands of narrowly filtered subscribers, waking each one
        // was the whole cost of an event nobody wanted.
        if (!filter_.wanted_collections.empty() || !filter_.wanted_dids.empty()) {
            rx_->set_wait_filter(
                [](const void* filter, const SharedEventPtr& ev) {
                    return matches(*static_cast<const SubscriberFilter*>(filter), ev->event());
                },
                &filter_);
        }
        receive();
    }

    void receive() {
        for (unsigned rounds = 0;; ++rounds) {
            const auto got = rx_->try_recv(batch_, kMaxBatch);
            switch (got.status) {
                case Batch::Status::Lagged:
                    log::warn(log::kTargetWs, "subscriber lagged — slow client", {log::u64("lag", got.lagged)});
                    return end("lagged");
                case Batch::Status::Closed:
                    return end("upstream_closed");
                case Batch::Status::Empty:
                    trim_to(batch_, kIdleCapacity);
                    trim_to(buffers_, kIdleCapacity);
                    rx_->async_wait(strand_, [self = shared_from_this()] { self->receive(); });
                    return;
                case Batch::Status::Items:
                    break;
            }

            if (collect()) return send();
            if (!failure_.empty()) return fail(failure_);
            // Nothing wanted in this batch: take the next one at once, but
            // now and then let the thread serve other connections first.
            if (rounds + 1 >= kRoundsBeforeYield) {
                net::post(strand_, [self = shared_from_this()] { self->receive(); });
                return;
            }
        }
    }

    // Keeps the events of batch_ that the filter wants (dropping the rest at
    // once) and points buffers_ at their frames. Stops at the first event
    // whose compressed frame cannot be made, leaving its error in failure_;
    // the events before it still go out. True when there is something to
    // write.
    bool collect() {
        std::size_t kept = 0;
        pending_payload_ = 0;
        for (std::size_t i = 0; i < batch_.size(); ++i) {
            const SharedEvent& ev = *batch_[i];
            if (!matches(filter_, ev.event())) continue;
            const WsFrame* frame = compress_ ? ev.binary_frame(&failure_) : &ev.text_frame();
            if (frame == nullptr) {
                if (failure_.empty()) failure_ = "compression failed";
                break;
            }
            failure_.clear();
            buffers_.push_back(net::buffer(frame->bytes));
            pending_payload_ += frame->payload_size();
            if (kept != i) batch_[kept] = std::move(batch_[i]);
            ++kept;
        }
        batch_.erase(batch_.begin() + static_cast<std::ptrdiff_t>(kept), batch_.end());
        return kept != 0;
    }

    // One write for the whole batch. The frames stay alive because batch_
    // holds their events until the write has completed.
    void send() {
        const BufferRange range{buffers_.data(), buffers_.data() + buffers_.size()};
        net::async_write(socket_, range,
                         net::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t) {
                             self->on_sent(ec);
                         }));
    }

    void on_sent(error_code ec) {
        if (ec) return fail(error_code_text(ec));

        // Created at the first successful send, so a series for a label
        // appears only once something has been sent under it.
        if (events_sent_ == nullptr) {
            events_sent_ = &metrics::events_sent_total().with_label(label());
            bytes_sent_ = &metrics::bytes_sent_total().with_label(label());
        }
        events_sent_->inc(batch_.size());
        bytes_sent_->inc(pending_payload_);
        batch_.clear();
        buffers_.clear();

        if (!failure_.empty()) return fail(failure_);
        receive();
    }

    void fail(const std::string& err) {
        log::debug(log::kTargetWs, "subscriber send failed, closing", {log::display("err", err)});
        end("send_error");
    }

    void end(std::string_view reason) {
        reason_ = reason;
        batch_.clear();
        buffers_.clear();
        // The outcome of the Close frame changes nothing: the end steps go
        // on either way, and the client's answering Close is not awaited.
        net::async_write(socket_, net::buffer(kCloseFrame.data(), kCloseFrame.size()),
                         net::bind_executor(strand_, [self = shared_from_this()](error_code, std::size_t) {
                             self->on_closed();
                         }));
    }

    void on_closed() {
        error_code ignored;
        socket_.shutdown(Socket::shutdown_both, ignored);
        socket_.close(ignored);
        metrics::subscribers_connected().dec();
        metrics::subscriber_dropouts_total().with_label(reason_).inc();
        log::info(log::kTargetWs, "subscriber disconnected", {log::str("reason", reason_)});
        slot_.release();
        rx_.reset();
        filter_ = {};
        state_.reset();
        // The last handler holding this object returns now, and the object
        // goes with it.
    }

    using Receiver = bus::Receiver<SharedEventPtr>;
    using Batch = typename Receiver::Batch;

    Socket socket_;
    // A strand straight on the io_context rather than on the socket's
    // polymorphic executor: copying and tracking work on it costs no heap
    // allocation, which matters because the publisher posts to it for
    // every wake-up and every write carries it.
    net::strand<net::io_context::executor_type> strand_;
    std::shared_ptr<WsState> state_;
    SubscriberFilter filter_;
    Slot slot_;
    std::optional<Receiver> rx_;
    // The events of the write in flight, and the pieces of that write.
    std::vector<SharedEventPtr> batch_;
    std::vector<net::const_buffer> buffers_;
    std::uint64_t pending_payload_ = 0;
    // A compression error met while collecting, reported after the write
    // of the events before it.
    std::string failure_;
    metrics::Counter* events_sent_ = nullptr;
    metrics::Counter* bytes_sent_ = nullptr;
    std::string_view reason_;
    bool compress_;
};

// The io_context under a socket's executor, looking through the strands the
// listener may have put around it.
net::io_context* io_context_of(const net::any_io_executor& ex) {
    if (const auto* e = ex.target<net::io_context::executor_type>()) return &e->context();
    if (const auto* s = ex.target<net::strand<net::io_context::executor_type>>())
        return &s->get_inner_executor().context();
    if (const auto* s = ex.target<net::strand<net::any_io_executor>>()) return io_context_of(s->get_inner_executor());
    return nullptr;
}

}  // namespace

void start_subscriber(tcp::socket socket, std::shared_ptr<WsState> state, SubscriberFilter filter, bool compress,
                      Slot slot) {
    // Every socket of this program lives on the runtime's io_context. Were
    // it otherwise, the connection could not run: the socket is dropped
    // (closing it) and the slot goes back, as for a 101 never completed.
    net::io_context* ioc = io_context_of(socket.get_executor());
    if (ioc == nullptr) return;
    // The open descriptor moves to a socket of the concrete executor type
    // (nothing is pending on it: the HTTP layer has let go of it). Should
    // that fail, the connection is dropped as above.
    error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) return;
    const auto fd = socket.release(ec);
    if (ec) return;
    Socket own(ioc->get_executor());
    own.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    std::make_shared<SubscriberSession>(std::move(own), *ioc, std::move(state), std::move(filter), compress,
                                        std::move(slot))
        ->run();
}

}  // namespace qc::ws_server
