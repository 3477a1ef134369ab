/*
 * Serves the subscriber listener's three routes and admits subscribers. `handle_subscribe` runs
 * the handshake checks and turns the query into a filter. It then reserves a `Slot` under the
 * `WsState` limit and returns a 101 whose upgrade callback hands the socket, filter, compression
 * flag and slot to `start_subscriber`. A `Slot` ties one unit of `WsState::slots` to one object's
 * lifetime, and the unit is given back when the slot is released, overwritten by a move or
 * destroyed. `serve` creates the single `WsState` and passes the router to the shared HTTP server.
 */
#include "ws_server.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <string_view>
#include <utility>
#include <variant>

#include "logging.hpp"
#include "metrics.hpp"
#include "metrics_server.hpp"
#include "subscribe_query.hpp"
#include "subscriber_filter.hpp"
#include "subscriber_session.hpp"
#include "ws_handshake.hpp"

namespace qc::ws_server {

namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// When `compare_exchange_weak` fails, it reloads `taken`, so the limit test reruns on the fresh
// count and spurious failures simply loop. With a limit of 2 and one slot taken, two racing
// handshakes both see 1. One moves the count from 1 to 2, and the other reloads 2 and gets
// nothing.
std::optional<Slot> Slot::reserve(std::shared_ptr<WsState> state) {
    // A compare-and-swap loop rather than add-then-undo: an undone increment
    // would, for a moment, make a concurrent handshake see one place too few.
    std::uint64_t taken = state->slots.load(std::memory_order_relaxed);
    do {
        // A limit of 0 admits no one.
        if (taken >= state->max_subscribers) return std::nullopt;
    } while (!state->slots.compare_exchange_weak(taken, taken + 1, std::memory_order_acq_rel,
                                                 std::memory_order_relaxed));
    return Slot(std::move(state));
}

// Gives back this slot's own place before taking the other's. The self-move guard keeps a slot
// from releasing the place it keeps. The moved-from pointer is left empty, so `other` releases
// nothing.
Slot& Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

// Resetting `state_` turns later calls and the destructor into no-ops, so a place is given back at
// most once.
void Slot::release() noexcept {
    if (state_) {
        state_->slots.fetch_sub(1, std::memory_order_acq_rel);
        state_.reset();
    }
}

namespace {

// What an admitted request hands to its subscriber connection once the 101
// has gone out. The upgrade handler is a std::function and must be copyable,
// so the move-only parts travel behind one shared pointer; if the handler is
// dropped without being called, the Slot inside gives its place back.
struct Admission {
    std::shared_ptr<WsState> state;
    SubscriberFilter filter;
    bool compress = false;
    Slot slot;
};

http::Reply text(bhttp::status status, std::string body, const http::Request& req) {
    return {http::text_response(status, std::move(body), req), {}};
}

}  // namespace

http::Reply handle_subscribe(const std::shared_ptr<WsState>& state, const http::Request& req) {
    // The refusal body is copied into an owned string for the response.
    if (auto refusal = check_upgrade(req)) return text(refusal->status, std::string(refusal->body), req);

    std::string_view target = req.target();
    std::string_view query;
    // The query is whatever follows the first `?`; with no `?`, the parser receives an empty
    // query.
    if (auto q = target.find('?'); q != std::string_view::npos) query = target.substr(q + 1);
    auto parsed = parse_subscribe_query(query);
    if (auto* err = std::get_if<std::string>(&parsed))
        return text(bhttp::status::bad_request, "Failed to deserialize query string: " + *err, req);
    const SubscribeQuery& options = std::get<SubscribeQuery>(parsed);

    SubscriberFilter filter = build_filter(options.wanted_collections, options.wanted_dids);

    // Capacity is reserved only after every request check has passed, so a malformed request never
    // holds a place. After this point, the only way out is the 101.
    std::optional<Slot> slot = Slot::reserve(state);
    if (!slot) {
        metrics::subscribers_total().with_label("rejected_capacity").inc();
        return text(bhttp::status::service_unavailable, "at subscriber capacity", req);
    }

    auto admission = std::make_shared<Admission>(
        Admission{state, std::move(filter), options.compress.value_or(false), std::move(*slot)});
    // `check_upgrade` has already confirmed that this header is present.
    http::Reply reply{switching_protocols(req[bhttp::field::sec_websocket_key]), {}};
    // The parts are moved out of the shared `Admission`, so the first call consumes them. If the
    // handler never runs, the last copy's destruction destroys the `Slot` and frees its place.
    reply.on_upgrade = [admission](tcp::socket socket) {
        start_subscriber(std::move(socket), std::move(admission->state), std::move(admission->filter),
                         admission->compress, std::move(admission->slot));
    };
    return reply;
}

http::Reply handle_health(const http::Request& req) {
    // Only a gauge value of exactly 1 counts as healthy.
    if (metrics::translator_connected().get() == 1) return text(bhttp::status::ok, "ok", req);
    return text(bhttp::status::service_unavailable, "translator disconnected", req);
}

std::shared_ptr<const http::Router> make_router(std::shared_ptr<WsState> state) {
    auto router = std::make_shared<http::Router>();
    // The router's handler owns the `WsState` reference for as long as the router lives.
    router->add("/subscribe", [state = std::move(state)](const http::Request& req) {
        return handle_subscribe(state, req);
    });
    router->add("/health", handle_health);
    router->add("/metrics", handle_metrics);
    return router;
}

boost::asio::awaitable<TaskResult> serve(std::string bind, bus::Sender<SharedEventPtr> tx,
                                         std::uint64_t max_subscribers,
                                         std::function<void(unsigned short)> on_bound) {
    auto state = std::make_shared<WsState>(std::move(tx), max_subscribers);
    return http::serve(std::move(bind), make_router(std::move(state)), "WS server listening", log::kTargetWs,
                       std::move(on_bound));
}

}  // namespace qc::ws_server
