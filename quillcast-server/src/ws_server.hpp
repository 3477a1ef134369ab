#pragma once
// The subscriber listener: "/subscribe" (the WebSocket handshake through which
// a subscriber joins), "/health" and "/metrics", served as HTTP/1.1 on the
// address `ws_bind`. What happens after the 101 lives in subscriber_session.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "error.hpp"
#include "event_bus.hpp"
#include "http_server.hpp"
#include "shared_event.hpp"

namespace qc::ws_server {

// The listener's shared state, built once when the task starts. Every
// request handler and every subscriber connection holds a reference; it lives
// as long as the last of them.
struct WsState {
    WsState(bus::Sender<SharedEventPtr> sender, std::uint64_t limit)
        : tx(std::move(sender)), max_subscribers(limit) {}
    WsState(const WsState&) = delete;
    WsState& operator=(const WsState&) = delete;

    // Subscriber connections subscribe through it; holding it keeps the bus
    // open, so a connection never sees the bus closed while it runs.
    const bus::Sender<SharedEventPtr> tx;
    // The admission limit of the handshake.
    const std::uint64_t max_subscribers;

    // Subscribers admitted and not yet ended: each 101 about to be sent, and
    // each connection until its end steps are done. The connected gauge
    // alone cannot enforce the limit, because it only rises once the 101
    // has gone out and the connection has started; two handshakes that
    // overlap in time would both read the same gauge value and both be let
    // in past `max_subscribers`. So the handshake reserves its place here,
    // atomically, and the gauge keeps its meaning of "connections running".
    std::atomic<std::uint64_t> slots{0};
};

// One reserved place under `max_subscribers`. Move-only; the place is given
// back when the Slot is released or destroyed, whichever comes first, so a
// 101 that never completes (the client left) cannot leak it.
class Slot {
public:
    // A place if fewer than `max_subscribers` are taken, else nothing.
    static std::optional<Slot> reserve(std::shared_ptr<WsState> state);

    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }

    void release() noexcept;

private:
    explicit Slot(std::shared_ptr<WsState> state) : state_(std::move(state)) {}
    std::shared_ptr<WsState> state_;
};

// "/subscribe": the six upgrade checks, the query, the filter, the capacity
// reservation, then the 101 whose upgrade handler starts the subscriber
// connection.
http::Reply handle_subscribe(const std::shared_ptr<WsState>& state, const http::Request& req);

// "/health": 200 "ok" while the translator link is up, else 503
// "translator disconnected".
http::Reply handle_health(const http::Request& req);

// The three routes of the listener.
std::shared_ptr<const http::Router> make_router(std::shared_ptr<WsState> state);

// The "ws_server" task: binds `bind` and serves forever; returns only with
// an error (the bind failed, or serving failed). `on_bound` receives the
// bound port once listening (tests bind port 0).
boost::asio::awaitable<TaskResult> serve(std::string bind, bus::Sender<SharedEventPtr> tx,
                                         std::uint64_t max_subscribers,
                                         std::function<void(unsigned short)> on_bound = {});

}  // namespace qc::ws_server
