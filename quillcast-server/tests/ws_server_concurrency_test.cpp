// The subscriber listener in process: the slot reservation under concurrent
// handshakes, and subscriber connections on a multi-threaded runtime fed
// straight from the bus and read by real WebSocket clients (Beast's).

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "event.hpp"
#include "event_bus.hpp"
#include "metrics.hpp"
#include "shared_event.hpp"
#include "ws_server.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using qc::SharedEventPtr;
using qc::ws_server::Slot;
using qc::ws_server::WsState;

std::shared_ptr<WsState> make_state(std::uint64_t max) {
    return std::make_shared<WsState>(qc::bus::channel<SharedEventPtr>(1024), max);
}

qc::http::Request upgrade_request(std::string target = "/subscribe") {
    qc::http::Request req{bhttp::verb::get, target, 11};
    req.set(bhttp::field::connection, "Upgrade");
    req.set(bhttp::field::upgrade, "websocket");
    req.set(bhttp::field::sec_websocket_version, "13");
    req.set(bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    return req;
}

std::uint64_t rejected_capacity() {
    return qc::metrics::subscribers_total().with_label("rejected_capacity").get();
}

TEST(SlotReservation, ConcurrentHandshakesNeverExceedTheLimit) {
    constexpr std::uint64_t kLimit = 10;
    auto state = make_state(kLimit);
    std::vector<std::vector<Slot>> held(8);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (auto& mine : held) {
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 100; ++i)
                if (auto s = Slot::reserve(state)) mine.push_back(std::move(*s));
        });
    }
    go = true;
    for (auto& t : threads) t.join();

    std::size_t granted = 0;
    for (auto& mine : held) granted += mine.size();
    EXPECT_EQ(granted, kLimit);
    EXPECT_EQ(state->slots.load(), kLimit);
    EXPECT_FALSE(Slot::reserve(state).has_value());

    // Released by hand, by destruction and by being moved over: each place
    // comes back exactly once.
    std::vector<Slot> all;
    for (auto& mine : held)
        for (auto& s : mine) all.push_back(std::move(s));
    held.clear();  // moved-from slots give nothing back
    EXPECT_EQ(state->slots.load(), kLimit);
    all[0].release();
    all[0].release();
    EXPECT_EQ(state->slots.load(), kLimit - 1);
    all[1] = std::move(all[2]);
    EXPECT_EQ(state->slots.load(), kLimit - 2);
    all.clear();
    EXPECT_EQ(state->slots.load(), 0u);
}

TEST(SubscribeHandler, ReservesAtTheHandshakeAndReleasesAn101ThatNeverCompletes) {
    auto state = make_state(1);
    const auto rejected_before = rejected_capacity();

    std::optional<qc::http::Reply> first = qc::ws_server::handle_subscribe(state, upgrade_request("/subscribe?compress=true"));
    ASSERT_EQ(first->response.result(), bhttp::status::switching_protocols);
    ASSERT_TRUE(static_cast<bool>(first->on_upgrade));
    EXPECT_EQ(state->slots.load(), 1u);

    // A second handshake overlapping the first: no connection has started
    // (the gauge has not moved), yet the place is taken.
    auto second = qc::ws_server::handle_subscribe(state, upgrade_request());
    EXPECT_EQ(second.response.result(), bhttp::status::service_unavailable);
    EXPECT_EQ(second.response.body(), "at subscriber capacity");
    EXPECT_FALSE(static_cast<bool>(second.on_upgrade));
    EXPECT_EQ(rejected_capacity(), rejected_before + 1);

    // Copies of the upgrade handler share the one place.
    auto copy = first->on_upgrade;
    first.reset();
    EXPECT_EQ(state->slots.load(), 1u);
    copy = nullptr;  // the client left before the 101 was written
    EXPECT_EQ(state->slots.load(), 0u);

    auto third = qc::ws_server::handle_subscribe(state, upgrade_request());
    EXPECT_EQ(third.response.result(), bhttp::status::switching_protocols);

    // Refusals before the capacity check take nothing.
    auto bad = qc::ws_server::handle_subscribe(state, upgrade_request("/subscribe?compress=yes"));
    EXPECT_EQ(bad.response.result(), bhttp::status::bad_request);
    EXPECT_EQ(state->slots.load(), 1u);
    EXPECT_EQ(rejected_capacity(), rejected_before + 1);
}

qc::Event commit_event(std::string did, std::string collection, std::int64_t t, std::size_t text_size = 10) {
    qc::Event ev;
    ev.did = std::move(did);
    ev.time_us = t;
    ev.kind = qc::EventKind::Commit;
    qc::Commit c;
    c.rev = "rev";
    c.collection = std::move(collection);
    c.rkey = "k" + std::to_string(t);
    c.cid = "cid";
    c.record = qc::JsonValue(qc::JsonValue::Object{{"text", qc::JsonValue(std::string(text_size, 'x'))}});
    ev.commit = std::move(c);
    return ev;
}

// The listener on an ephemeral port, on a runtime with several threads.
class Listener : public ::testing::Test {
protected:
    void SetUp() override {
        std::promise<unsigned short> bound;
        auto port_future = bound.get_future();
        net::co_spawn(ioc_,
                      qc::ws_server::serve("127.0.0.1:0", tx_, 100,
                                           [&bound](unsigned short p) { bound.set_value(p); }),
                      net::detached);
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { ioc_.run(); });
        ASSERT_EQ(port_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        port_ = port_future.get();
    }

    void TearDown() override {
        ioc_.stop();
        for (auto& t : threads_) t.join();
        // Parked connections own their receivers; dropping their handlers
        // lets everything be freed.
        tx_.cancel_waiters();
    }

    // A connected client whose subscriber connection has started.
    std::unique_ptr<websocket::stream<tcp::socket>> connect(const std::string& target) {
        const auto before = qc::metrics::subscribers_total().with_label("opened").get();
        auto ws = std::make_unique<websocket::stream<tcp::socket>>(client_ioc_);
        ws->next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
        ws->handshake("127.0.0.1", target);
        wait_for([&] { return qc::metrics::subscribers_total().with_label("opened").get() > before; });
        // The receiver is created right after the counter moves, on the
        // connection's strand; let that step finish.
        wait_for([&] { return tx_.receiver_count() >= expected_receivers_ + 1; });
        ++expected_receivers_;
        return ws;
    }

    template <class Pred>
    static void wait_for(Pred pred) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!pred()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition not met in time";
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    net::io_context ioc_;
    net::io_context client_ioc_;
    std::vector<std::thread> threads_;
    qc::bus::Sender<SharedEventPtr> tx_ = qc::bus::channel<SharedEventPtr>(8192);
    unsigned short port_ = 0;
    std::size_t expected_receivers_ = 0;
};

struct Client {
    const char* query;
    std::vector<std::int64_t> want;  // time_us values, in order
    bool compressed = false;
};

TEST_F(Listener, ManySubscribersEachGetTheirEventsInOrder) {
    constexpr int kEvents = 3000;
    const std::vector<std::string> dids = {"did:a", "did:b", "did:c"};
    const std::vector<std::string> collections = {"x.y", "x.z", "q.r", "s.t"};
    std::vector<SharedEventPtr> events;
    for (int t = 0; t < kEvents; ++t)
        events.push_back(std::make_shared<qc::SharedEvent>(
            commit_event(dids[t % 3], collections[t % 4], t, static_cast<std::size_t>(t % 300))));

    std::vector<Client> clients = {
        {"", {}},
        {"?compress=true", {}, true},
        {"?wantedDids=did:b", {}},
        {"?wantedCollections=x.y,q.r&compress=true", {}, true},
        {"?wantedDids=did:a&wantedCollections=s.t", {}},
        {"?wantedCollections=none", {}},
    };
    for (int t = 0; t < kEvents; ++t) {
        const bool b = t % 3 == 1, xy_or_qr = t % 4 == 0 || t % 4 == 2, a_st = t % 3 == 0 && t % 4 == 3;
        clients[0].want.push_back(t);
        clients[1].want.push_back(t);
        if (b) clients[2].want.push_back(t);
        if (xy_or_qr) clients[3].want.push_back(t);
        if (a_st) clients[4].want.push_back(t);
    }

    std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> sockets;
    for (const auto& c : clients) sockets.push_back(connect(std::string("/subscribe") + c.query));

    const auto sent_false = qc::metrics::events_sent_total().with_label("false").get();
    const auto bytes_false = qc::metrics::bytes_sent_total().with_label("false").get();

    // Published from a thread of its own while the connections run on
    // three others, in bursts so that batches of every size occur.
    std::thread publisher([&] {
        for (int t = 0; t < kEvents; ++t) {
            tx_.send(events[static_cast<std::size_t>(t)]);
            if (t % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    std::uint64_t text_messages = 0, text_bytes = 0;
    for (std::size_t i = 0; i + 1 < clients.size(); ++i) {
        SCOPED_TRACE(clients[i].query);
        auto& ws = *sockets[i];
        for (std::int64_t t : clients[i].want) {
            beast::flat_buffer buf;
            ws.read(buf);
            const auto& ev = *events[static_cast<std::size_t>(t)];
            const std::string got = beast::buffers_to_string(buf.data());
            if (clients[i].compressed) {
                ASSERT_TRUE(ws.got_binary());
                const qc::WsFrame* frame = ev.binary_frame();
                ASSERT_NE(frame, nullptr);
                ASSERT_EQ(got, std::string_view(frame->bytes).substr(frame->header_len)) << "event " << t;
            } else {
                ASSERT_TRUE(ws.got_text());
                ASSERT_EQ(got, ev.json()) << "event " << t;
                ++text_messages;
                text_bytes += got.size();
            }
        }
    }
    publisher.join();

    // The last client wanted nothing and got nothing: a marker it wants
    // arrives as its very first message.
    const auto marker = std::make_shared<qc::SharedEvent>(commit_event("did:z", "none", 99999));
    tx_.send(marker);
    beast::flat_buffer buf;
    sockets.back()->read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), marker->json());

    // The marker went to the unfiltered text client too (the send completes
    // before the counters move, so wait for them).
    wait_for([&] {
        return qc::metrics::events_sent_total().with_label("false").get() - sent_false >= text_messages + 2 &&
               qc::metrics::bytes_sent_total().with_label("false").get() - bytes_false >= text_bytes + 2 * buf.size();
    });
    EXPECT_EQ(qc::metrics::events_sent_total().with_label("false").get() - sent_false, text_messages + 2);
    EXPECT_EQ(qc::metrics::bytes_sent_total().with_label("false").get() - bytes_false, text_bytes + 2 * buf.size());
}

TEST_F(Listener, DepartedClientEndsWithSendErrorAndGivesEverythingBack) {
    const auto dropouts = qc::metrics::subscriber_dropouts_total().with_label("send_error").get();
    const auto connected = qc::metrics::subscribers_connected().get();
    auto ws = connect("/subscribe");
    EXPECT_EQ(qc::metrics::subscribers_connected().get(), connected + 1);
    ws->next_layer().close();

    // The first write after the client left may still succeed; keep
    // publishing until the connection notices.
    for (int t = 0; qc::metrics::subscriber_dropouts_total().with_label("send_error").get() == dropouts; ++t) {
        ASSERT_LT(t, 5000) << "the departed client was never noticed";
        tx_.send(std::make_shared<qc::SharedEvent>(commit_event("did:a", "x.y", t)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    wait_for([&] { return tx_.receiver_count() == 0; });
    EXPECT_EQ(qc::metrics::subscriber_dropouts_total().with_label("send_error").get(), dropouts + 1);
    EXPECT_EQ(qc::metrics::subscribers_connected().get(), connected);
}

}  // namespace
