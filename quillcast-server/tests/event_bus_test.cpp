// The event bus: capacity rule, ordering, no replay, lag accounting, closing,
// and the async_wait wake-ups that subscriber connections rely on, including
// many receivers on a multi-threaded io_context.

#include "event_bus.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

namespace qc::bus {
namespace {

namespace net = boost::asio;
using Status = Receiver<int>::Batch::Status;

std::vector<int> iota(int from, int to) {
    std::vector<int> v(static_cast<std::size_t>(to - from));
    std::iota(v.begin(), v.end(), from);
    return v;
}

// Reads everything available, batch by batch, until the receiver reports
// something other than Items.
std::vector<int> drain(Receiver<int>& rx, std::size_t batch = 1000) {
    std::vector<int> out;
    while (rx.try_recv(out, batch).status == Status::Items) {
    }
    return out;
}

TEST(BusCapacity, RoundsUpToAPowerOfTwoOfAtLeast1024) {
    struct Case {
        std::uint64_t requested;
        std::optional<std::size_t> capacity;
    } cases[] = {
        {0, 1024},
        {1, 1024},
        {1000, 1024},
        {1024, 1024},
        {1025, 2048},
        {5000, 8192},
        {65536, 65536},
        {kMaxCapacity - 1, kMaxCapacity},
        {kMaxCapacity, kMaxCapacity},
        {kMaxCapacity + 1, std::nullopt},
        {std::uint64_t{1} << 40, std::nullopt},
        {std::numeric_limits<std::uint64_t>::max(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(bus_capacity(c.requested), c.capacity) << c.requested;
}

TEST(Bus, DeliversInOrderAndOnlyWhatWasSentAfterSubscribing) {
    auto tx = channel<int>(64);
    auto a = tx.subscribe();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(tx.send(i));
    auto b = tx.subscribe();  // sees nothing of 0..4
    for (int i = 5; i < 10; ++i) EXPECT_TRUE(tx.send(i));

    // max_items bounds each batch; batches continue where the last stopped.
    std::vector<int> got;
    auto r = a.try_recv(got, 3);
    EXPECT_EQ(r.status, Status::Items);
    EXPECT_EQ(got, iota(0, 3));
    r = a.try_recv(got, 100);
    EXPECT_EQ(r.status, Status::Items);
    EXPECT_EQ(got, iota(0, 10));
    got.clear();
    EXPECT_EQ(a.try_recv(got, 100).status, Status::Empty);
    EXPECT_TRUE(got.empty());

    EXPECT_EQ(drain(b), iota(5, 10));
    // A receiver made from another sender copy also starts at the end.
    auto tx2 = tx;
    auto c = tx2.subscribe();
    tx2.send(10);
    EXPECT_EQ(drain(c), std::vector<int>{10});
    EXPECT_EQ(drain(a), std::vector<int>{10});
}

TEST(Bus, SendWithoutReceiversIsDroppedAndReported) {
    auto tx = channel<int>(8);
    EXPECT_EQ(tx.receiver_count(), 0u);
    EXPECT_FALSE(tx.send(1));
    {
        auto rx = tx.subscribe();
        EXPECT_EQ(tx.receiver_count(), 1u);
        EXPECT_TRUE(tx.send(2));
        auto moved = std::move(rx);  // moving keeps one receiver
        EXPECT_EQ(tx.receiver_count(), 1u);
        EXPECT_EQ(drain(moved), std::vector<int>{2});
    }
    EXPECT_EQ(tx.receiver_count(), 0u);
    EXPECT_FALSE(tx.send(3));
    // Nothing dropped earlier shows up for a later receiver.
    auto late = tx.subscribe();
    EXPECT_TRUE(tx.send(4));
    EXPECT_EQ(drain(late), std::vector<int>{4});
}

TEST(Bus, LaggedReceiverLearnsTheExactCountAndResumesAtTheOldestHeld) {
    struct Case {
        std::size_t capacity;
        int read_first;  // items taken before falling behind
        int sent;
        std::uint64_t lag;  // expected missed count, 0 = no lag
    } cases[] = {
        {4, 0, 4, 0},  {4, 0, 5, 1},  {4, 0, 11, 7},  {4, 2, 6, 0},
        {4, 2, 7, 1},  {8, 3, 30, 19}, {1, 0, 1, 0},  {1, 0, 3, 2},
        {1024, 0, 1024, 0}, {1024, 0, 1025, 1}, {1024, 100, 5000, 3876},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " read " << c.read_first
                                        << " sent " << c.sent);
        auto tx = channel<int>(c.capacity);
        auto rx = tx.subscribe();
        std::vector<int> got;
        int i = 0;
        for (; i < c.read_first; ++i) tx.send(i);
        if (c.read_first > 0) {
            ASSERT_EQ(rx.try_recv(got, static_cast<std::size_t>(c.read_first)).status, Status::Items);
        }
        for (; i < c.sent; ++i) tx.send(i);
        got.clear();
        auto r = rx.try_recv(got, 1 << 20);
        if (c.lag == 0) {
            EXPECT_EQ(r.status, c.sent > c.read_first ? Status::Items : Status::Empty);
            EXPECT_EQ(got, iota(c.read_first, c.sent));
            continue;
        }
        EXPECT_EQ(r.status, Status::Lagged);
        EXPECT_EQ(r.lagged, c.lag);
        EXPECT_TRUE(got.empty());
        // Then exactly the retained values, oldest first, and no second lag.
        EXPECT_EQ(drain(rx), iota(c.sent - static_cast<int>(c.capacity), c.sent));
        got.clear();
        EXPECT_EQ(rx.try_recv(got, 10).status, Status::Empty);
    }
}

TEST(Bus, ClosesOnlyAfterTheLastSenderAndAfterEverythingWasRead) {
    auto tx = std::make_optional(channel<int>(16));
    auto rx = tx->subscribe();
    auto copy = std::make_optional(*tx);
    tx->send(1);
    tx->send(2);
    tx.reset();
    std::vector<int> got;
    // One sender is left: the bus is open.
    EXPECT_EQ(rx.try_recv(got, 1).status, Status::Items);
    copy->send(3);
    copy.reset();
    // No sender is left, but values remain: they come first.
    EXPECT_EQ(rx.try_recv(got, 10).status, Status::Items);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(rx.try_recv(got, 10).status, Status::Closed);
    EXPECT_EQ(rx.try_recv(got, 10).status, Status::Closed);

    // Lag is still reported before Closed.
    auto tx2 = std::make_optional(channel<int>(2));
    auto rx2 = tx2->subscribe();
    for (int i = 0; i < 5; ++i) tx2->send(i);
    tx2.reset();
    auto r = rx2.try_recv(got, 10);
    EXPECT_EQ(r.status, Status::Lagged);
    EXPECT_EQ(r.lagged, 3u);
    got.clear();
    EXPECT_EQ(rx2.try_recv(got, 10).status, Status::Items);
    EXPECT_EQ(got, (std::vector<int>{3, 4}));
    EXPECT_EQ(rx2.try_recv(got, 10).status, Status::Closed);
}

TEST(BusWait, HandlerIsPostedNeverRunInline) {
    net::io_context io;
    auto strand = net::make_strand(io);
    auto tx = channel<int>(16);
    auto rx = tx.subscribe();
    int calls = 0;
    bool on_strand = false;
    auto handler = [&] {
        ++calls;
        on_strand = strand.running_in_this_thread();
    };

    // Nothing to read: parked until a send, which only posts.
    rx.async_wait(strand, handler);
    EXPECT_EQ(io.poll(), 0u);
    EXPECT_TRUE(tx.send(1));
    EXPECT_EQ(calls, 0);
    io.restart();
    io.poll();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(on_strand);

    // Something to read already: posted at once, still not inline.
    rx.async_wait(strand, handler);
    EXPECT_EQ(calls, 1);
    io.restart();
    io.poll();
    EXPECT_EQ(calls, 2);

    // A wake-up is for one wait only.
    EXPECT_EQ(drain(rx), std::vector<int>{1});
    rx.async_wait(strand, handler);
    io.restart();
    io.poll();
    EXPECT_EQ(calls, 2);
    tx.send(2);
    tx.send(3);
    io.restart();
    io.poll();
    EXPECT_EQ(calls, 3);
}

TEST(BusWait, CloseAndDroppingTheReceiverAreSeenByWaits) {
    net::io_context io;
    int calls = 0;
    {
        // Close wakes a parked wait.
        auto tx = std::make_optional(channel<int>(4));
        auto rx = tx->subscribe();
        rx.async_wait(io.get_executor(), [&] { ++calls; });
        tx.reset();
        io.restart();
        io.poll();
        EXPECT_EQ(calls, 1);
        std::vector<int> got;
        EXPECT_EQ(rx.try_recv(got, 1).status, Status::Closed);
        // And a wait on a closed bus completes at once.
        rx.async_wait(io.get_executor(), [&] { ++calls; });
        io.restart();
        io.poll();
        EXPECT_EQ(calls, 2);
    }
    {
        // Destroying the receiver drops its parked handler unrun.
        auto tx = channel<int>(4);
        auto token = std::make_shared<int>(0);
        std::weak_ptr<int> watch = token;
        auto rx = std::make_optional(tx.subscribe());
        rx->async_wait(io.get_executor(), [&, token] { ++calls; });
        token.reset();
        EXPECT_FALSE(watch.expired());
        rx.reset();
        EXPECT_TRUE(watch.expired());
        EXPECT_FALSE(tx.send(1));
        io.restart();
        io.poll();
        EXPECT_EQ(calls, 2);
    }
}

TEST(BusWait, CancelWaitersDropsEveryParkedHandlerWithoutRunningIt) {
    net::io_context io;
    auto tx = channel<int>(8);
    std::atomic<int> calls = 0;
    auto token = std::make_shared<int>(0);
    std::vector<Receiver<int>> rxs;
    for (int i = 0; i < 50; ++i) {
        rxs.push_back(tx.subscribe());
        rxs.back().async_wait(io.get_executor(), [&calls, token] { ++calls; });
    }
    EXPECT_EQ(token.use_count(), 51);
    tx.cancel_waiters();
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_TRUE(tx.send(1));
    io.poll();
    EXPECT_EQ(calls.load(), 0);
    // The receivers still work, and can wait again.
    for (auto& rx : rxs) rx.async_wait(io.get_executor(), [&calls] { ++calls; });
    io.restart();
    io.poll();
    EXPECT_EQ(calls.load(), 50);
}

TEST(BusWait, AWaitFilterStepsParkedReceiversPastRejectedValuesWithoutWakingThem) {
    net::io_context io;
    auto tx = channel<int>(4);
    auto even = tx.subscribe();
    auto all = tx.subscribe();
    even.set_wait_filter([](const void*, const int& v) { return v % 2 == 0; }, nullptr);
    int even_calls = 0;
    int all_calls = 0;

    // Six rejected values, more than the capacity: the parked receiver is
    // neither woken nor, when something it wants comes, lagged.
    even.async_wait(io.get_executor(), [&] { ++even_calls; });
    all.async_wait(io.get_executor(), [&] { ++all_calls; });
    for (int v : {1, 3, 5, 7, 9, 11}) EXPECT_TRUE(tx.send(v));
    io.poll();
    EXPECT_EQ(even_calls, 0);
    EXPECT_EQ(all_calls, 1);
    EXPECT_TRUE(tx.send(12));
    io.restart();
    io.poll();
    EXPECT_EQ(even_calls, 1);
    std::vector<int> got;
    EXPECT_EQ(even.try_recv(got, 10).status, Status::Items);
    EXPECT_EQ(got, std::vector<int>{12});
    // The unfiltered one, woken but not reading, fell behind as usual.
    got.clear();
    const auto lag = all.try_recv(got, 10);
    EXPECT_EQ(lag.status, Status::Lagged);
    EXPECT_EQ(lag.lagged, 3u);
    EXPECT_EQ(drain(all), (std::vector<int>{7, 9, 11, 12}));

    // A receiver that is not parked reads every value; the filter is only
    // the sender's shortcut for parked ones.
    EXPECT_TRUE(tx.send(13));
    EXPECT_TRUE(tx.send(14));
    EXPECT_EQ(drain(even), (std::vector<int>{13, 14}));

    // A wanted value after rejected ones wakes it with only that value
    // left to read, and closing wakes it whatever the filter says.
    even.async_wait(io.get_executor(), [&] { ++even_calls; });
    EXPECT_TRUE(tx.send(15));
    EXPECT_TRUE(tx.send(16));
    io.restart();
    io.poll();
    EXPECT_EQ(even_calls, 2);
    EXPECT_EQ(drain(even), std::vector<int>{16});
    even.async_wait(io.get_executor(), [&] { ++even_calls; });
    tx = channel<int>(4);  // the old bus loses its last sender and closes
    io.restart();
    io.poll();
    EXPECT_EQ(even_calls, 3);
    got.clear();
    EXPECT_EQ(even.try_recv(got, 10).status, Status::Closed);
}

// A subscriber-connection-like consumer: drains in batches on its strand and
// parks in async_wait when the bus has nothing for it.
struct Consumer : std::enable_shared_from_this<Consumer> {
    // With a modulus, the consumer keeps only values v with v % modulus ==
    // residue, and leaves that test as its wait filter, as a filtered
    // subscriber connection does.
    Consumer(net::io_context& io, Receiver<std::shared_ptr<const int>> r, std::latch& l, int mod = 1, int res = 0)
        : strand(net::make_strand(io)), rx(std::move(r)), done(l), modulus(mod), residue(res) {
        if (modulus > 1) {
            rx.set_wait_filter(
                [](const void* self, const std::shared_ptr<const int>& v) {
                    return static_cast<const Consumer*>(self)->wants(*v);
                },
                this);
        }
    }
    bool wants(int v) const { return v % modulus == residue; }

    void pump() {
        for (;;) {
            batch.clear();
            auto r = rx.try_recv(batch, 16);
            using S = decltype(r.status);
            if (r.status == S::Items) {
                for (const auto& p : batch) {
                    // Values arrive strictly in order; after a lag they
                    // resume exactly the reported count further on. A
                    // filtered consumer may find values stepped over, all
                    // of them ones it does not want.
                    if (modulus > 1) {
                        while (expected < *p) {
                            if (wants(expected) && lagged == 0) ordered = false;
                            ++expected;
                        }
                    }
                    if (*p != expected) ordered = false;
                    expected = *p + 1;
                    if (wants(*p)) ++received;
                }
                continue;
            }
            if (r.status == S::Lagged) {
                lagged += r.lagged;
                expected += static_cast<int>(r.lagged);
                continue;
            }
            if (r.status == S::Closed) {
                done.count_down();
                return;
            }
            rx.async_wait(strand, [self = shared_from_this()] { self->pump(); });
            return;
        }
    }

    net::strand<net::io_context::executor_type> strand;
    Receiver<std::shared_ptr<const int>> rx;
    std::latch& done;
    std::vector<std::shared_ptr<const int>> batch;
    int expected = 0;
    bool ordered = true;
    std::uint64_t received = 0;
    std::uint64_t lagged = 0;
    int modulus;
    int residue;
};

TEST(BusWait, ManyReceiversOnAThreadPoolGetEveryItemInOrder) {
    constexpr int kItems = 20000;
    constexpr int kReceivers = 64;
    // Large enough that nobody can lag: every receiver must see all items;
    // small: receivers may lag, but received + missed still adds up.
    for (std::size_t capacity : {std::size_t{32768}, std::size_t{64}}) {
        SCOPED_TRACE(capacity);
        net::io_context io;
        auto guard = net::make_work_guard(io);
        std::latch done(kReceivers);
        auto tx = std::make_optional(channel<std::shared_ptr<const int>>(capacity));
        std::vector<std::shared_ptr<Consumer>> consumers;
        for (int i = 0; i < kReceivers; ++i) {
            consumers.push_back(std::make_shared<Consumer>(io, tx->subscribe(), done));
            net::post(consumers.back()->strand, [c = consumers.back()] { c->pump(); });
        }
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });

        for (int i = 0; i < kItems; ++i) {
            ASSERT_TRUE(tx->send(std::make_shared<const int>(i)));
            if (i % 2000 == 0) std::this_thread::yield();
        }
        tx.reset();  // every consumer ends with Closed
        done.wait();
        guard.reset();
        for (auto& t : threads) t.join();

        for (const auto& c : consumers) {
            EXPECT_TRUE(c->ordered);
            EXPECT_EQ(c->received + c->lagged, std::uint64_t{kItems});
            if (capacity >= kItems) {
                EXPECT_EQ(c->received, std::uint64_t{kItems});
                EXPECT_EQ(c->lagged, 0u);
            }
            EXPECT_EQ(c->expected, kItems);  // the last item always arrives
        }
    }
}

TEST(BusWait, FilteredReceiversOnAThreadPoolGetEveryWantedItemOnceInOrder) {
    constexpr int kItems = 20000;
    constexpr int kModulus = 4;
    constexpr int kReceivers = 64;
    // Large enough that nobody lags: each gets exactly what it wants; small:
    // busy receivers may lag, but what arrives is still in order.
    for (std::size_t capacity : {std::size_t{32768}, std::size_t{64}}) {
        SCOPED_TRACE(capacity);
        net::io_context io;
        auto guard = net::make_work_guard(io);
        std::latch done(kReceivers);
        auto tx = std::make_optional(channel<std::shared_ptr<const int>>(capacity));
        std::vector<std::shared_ptr<Consumer>> consumers;
        for (int i = 0; i < kReceivers; ++i) {
            consumers.push_back(std::make_shared<Consumer>(io, tx->subscribe(), done, kModulus, i % kModulus));
            net::post(consumers.back()->strand, [c = consumers.back()] { c->pump(); });
        }
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });

        for (int i = 0; i < kItems; ++i) {
            ASSERT_TRUE(tx->send(std::make_shared<const int>(i)));
            if (i % 500 == 0) std::this_thread::yield();
        }
        tx.reset();
        done.wait();
        guard.reset();
        for (auto& t : threads) t.join();

        for (const auto& c : consumers) {
            EXPECT_TRUE(c->ordered);
            if (capacity >= kItems) {
                EXPECT_EQ(c->received, std::uint64_t{kItems / kModulus});
                EXPECT_EQ(c->lagged, 0u);
            }
        }
    }
}

}  // namespace
}  // namespace qc::bus
