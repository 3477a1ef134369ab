#pragma once
// The event bus: a bounded broadcast channel. One ring of `capacity` slots is
// shared by every receiver; each receiver only keeps its own read position.
// A send stores one value and never waits; a receiver that falls more than
// `capacity` behind learns how many values it missed and continues from the
// oldest one still held.
//
// Cost model, with thousands of receivers in mind: a send touches the ring
// and, only when some receivers are parked in async_wait, the parked list
// (taken out under the lock, posted outside it). Receivers that are busy
// writing to their sockets cost the sender nothing. A parked receiver may
// leave a wait filter: a value the filter rejects is then stepped over for it
// by the sender, under the lock, instead of waking it, so that thousands of
// subscribers that want nothing of an event cost one filter test each.

#include <boost/asio/post.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace qc::bus {

// Every slot is allocated when the bus is created. 1<<24 slots of a shared
// pointer are 256 MiB before any event arrives, and a subscriber allowed to
// lag sixteen million events behind has long stopped being live; anything
// larger is refused at start-up rather than risking an allocation failure.
inline constexpr std::size_t kMaxCapacity = std::size_t{1} << 24;

// max(per_subscriber_buffer, 1024) rounded up to the next power of two;
// nullopt when that exceeds kMaxCapacity.
std::optional<std::size_t> bus_capacity(std::uint64_t per_subscriber_buffer);

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
Sender<T> channel(std::size_t capacity);

namespace detail {

// A parked async_wait: knows how to post its handler to its executor.
struct Waiter {
    virtual ~Waiter() = default;
    virtual void post() && = 0;
};

template <class Executor, class Handler>
struct WaiterImpl final : Waiter {
    Executor executor;
    Handler handler;
    template <class H>
    WaiterImpl(const Executor& ex, H&& h) : executor(ex), handler(std::forward<H>(h)) {}
    void post() && override { boost::asio::post(executor, std::move(handler)); }
};

// One receiver's place in the parked list (intrusive, so that parking,
// waking and dropping are O(1) per receiver), and its read position: the
// sender moves that position past the values a parked receiver's filter
// rejects, so it lives here, guarded by the wait lock while parked.
template <class T>
struct WaitNode {
    WaitNode* prev = nullptr;
    WaitNode* next = nullptr;
    bool parked = false;
    std::unique_ptr<Waiter> waiter;
    // Position of the next value to read.
    std::uint64_t pos = 0;
    // Optional: whether the receiver wants a value (false: skip it unwoken).
    bool (*wants)(const void* context, const T& value) = nullptr;
    const void* wants_context = nullptr;
};

template <class T>
struct Shared {
    explicit Shared(std::size_t cap) : slots(cap), capacity(cap) {}

    // Ring storage and the write position. Readers copy out under a shared
    // lock; the sender holds the exclusive lock only for the store.
    mutable std::shared_mutex ring_mutex;
    std::vector<T> slots;
    const std::size_t capacity;
    // Total number of values ever stored; written under the exclusive lock,
    // also read without it to decide whether a receiver has anything.
    std::atomic<std::uint64_t> tail{0};

    std::atomic<std::size_t> senders{0};
    std::atomic<std::size_t> receivers{0};
    std::atomic<bool> closed{false};

    // Parked receivers (a circular list around `head`).
    std::mutex wait_mutex;
    WaitNode<T> head{&head, &head, false, nullptr};

    std::size_t index(std::uint64_t pos) const { return static_cast<std::size_t>(pos % capacity); }

    void link(WaitNode<T>* n) {
        n->prev = head.prev;
        n->next = &head;
        head.prev->next = n;
        head.prev = n;
        n->parked = true;
    }
    static void unlink(WaitNode<T>* n) {
        n->prev->next = n->next;
        n->next->prev = n->prev;
        n->prev = n->next = nullptr;
        n->parked = false;
    }

    // Takes every parked waiter out of the list.
    std::vector<std::unique_ptr<Waiter>> take_parked() {
        std::vector<std::unique_ptr<Waiter>> out;
        std::lock_guard lock(wait_mutex);
        while (head.next != &head) {
            WaitNode<T>* n = head.next;
            unlink(n);
            out.push_back(std::move(n->waiter));
        }
        return out;
    }

    // After the value at `pos` was stored: wakes the parked receivers that
    // want it (or have no filter) and steps the others past it. A receiver
    // is stepped only when `pos` is exactly the next value it would read;
    // otherwise it is woken, and reads for itself.
    void wake_for(std::uint64_t pos, const T& value) {
        std::vector<std::unique_ptr<Waiter>> woken;
        {
            std::lock_guard lock(wait_mutex);
            for (WaitNode<T>* n = head.next; n != &head;) {
                WaitNode<T>* following = n->next;
                if (n->wants != nullptr && n->pos == pos && !n->wants(n->wants_context, value)) {
                    n->pos = pos + 1;
                } else {
                    unlink(n);
                    woken.push_back(std::move(n->waiter));
                }
                n = following;
            }
        }
        for (auto& w : woken) std::move(*w).post();
    }

    void wake_all() {
        // Posted outside the lock: a handler may run on another thread at
        // once and park again.
        for (auto& w : take_parked()) std::move(*w).post();
    }
};

}  // namespace detail

template <class T>
class Receiver {
public:
    struct Batch {
        enum class Status { Items, Empty, Lagged, Closed } status;
        std::uint64_t lagged = 0;
    };

    Receiver(Receiver&& o) noexcept : shared_(std::move(o.shared_)), node_(std::move(o.node_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            shared_ = std::move(o.shared_);
            node_ = std::move(o.node_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Appends up to max_items consecutive values to `out` under one shared
    // lock. Lagged (nothing appended) when values were overwritten before
    // this receiver took them; the next call starts at the oldest value
    // still held. Closed only once no sender is left and all was read.
    Batch try_recv(std::vector<T>& out, std::size_t max_items) {
        auto& s = *shared_;
        // Read before the ring: a close seen here means the tail read under
        // the lock below is final.
        const bool closed = s.closed.load(std::memory_order_acquire);
        std::uint64_t& next = node_->pos;
        {
            std::shared_lock lock(s.ring_mutex);
            const std::uint64_t tail = s.tail.load(std::memory_order_relaxed);
            if (tail - next > s.capacity) {
                const std::uint64_t oldest = tail - s.capacity;
                const std::uint64_t missed = oldest - next;
                next = oldest;
                return {Batch::Status::Lagged, missed};
            }
            if (next != tail && max_items > 0) {
                const std::uint64_t end =
                    tail - next > max_items ? next + max_items : tail;
                for (; next != end; ++next) out.push_back(s.slots[s.index(next)]);
                return {Batch::Status::Items, 0};
            }
            if (next != tail) return {Batch::Status::Empty, 0};
        }
        return {closed ? Batch::Status::Closed : Batch::Status::Empty, 0};
    }

    // Dispatches handler() through `executor` once try_recv would return
    // something other than Empty (at once if it already would). Never runs
    // the handler inline. At most one wait may be pending; destroying the
    // receiver drops it. While a wait is pending the receiver must not be
    // read: the sender may move its position (see set_wait_filter).
    template <class Executor, class Handler>
    void async_wait(const Executor& executor, Handler&& handler) {
        using Impl = detail::WaiterImpl<Executor, std::decay_t<Handler>>;
        auto waiter = std::make_unique<Impl>(executor, std::forward<Handler>(handler));
        auto& s = *shared_;
        {
            std::lock_guard lock(s.wait_mutex);
            // Checked under the wait lock: a send or close that finishes
            // after this point finds the node parked and wakes it.
            if (s.tail.load(std::memory_order_acquire) == node_->pos &&
                !s.closed.load(std::memory_order_acquire)) {
                node_->waiter = std::move(waiter);
                if (!node_->parked) s.link(node_.get());
                return;
            }
        }
        std::move(*waiter).post();
    }

    // From now on, a value that arrives while this receiver is parked in
    // async_wait and that wants(context, value) rejects does not wake it:
    // the sender steps its position past the value, as if it had been read
    // and dropped. So a receiver that filters never lags behind values it
    // would have dropped anyway. `wants` runs on the sender's thread under
    // the bus's wait lock: it must be quick, must not touch the bus, and
    // `context` must outlive the receiver.
    void set_wait_filter(bool (*wants)(const void* context, const T& value), const void* context) {
        std::lock_guard lock(shared_->wait_mutex);
        node_->wants = wants;
        node_->wants_context = context;
    }

private:
    friend class Sender<T>;
    Receiver(std::shared_ptr<detail::Shared<T>> s, std::uint64_t pos)
        : shared_(std::move(s)), node_(std::make_unique<detail::WaitNode<T>>()) {
        node_->pos = pos;
    }

    void release() {
        if (!shared_) return;
        std::unique_ptr<detail::Waiter> dropped;
        {
            std::lock_guard lock(shared_->wait_mutex);
            if (node_->parked) shared_->unlink(node_.get());
            dropped = std::move(node_->waiter);
        }
        // The handler may own the last reference to whatever owns this
        // receiver, so it is destroyed outside the lock.
        dropped.reset();
        shared_->receivers.fetch_sub(1, std::memory_order_acq_rel);
        shared_.reset();
    }

    std::shared_ptr<detail::Shared<T>> shared_;
    std::unique_ptr<detail::WaitNode<T>> node_;
};

template <class T>
class Sender {
public:
    Sender(const Sender& o) : shared_(o.shared_) {
        if (shared_) shared_->senders.fetch_add(1, std::memory_order_relaxed);
    }
    Sender(Sender&& o) noexcept : shared_(std::move(o.shared_)) {}
    Sender& operator=(const Sender& o) {
        if (this != &o) {
            Sender copy(o);
            *this = std::move(copy);
        }
        return *this;
    }
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            release();
            shared_ = std::move(o.shared_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Stores `value` for every current receiver; never waits. False, with
    // the value dropped, when there is no receiver.
    bool send(T value) {
        auto& s = *shared_;
        if (s.receivers.load(std::memory_order_acquire) == 0) return false;
        // The filters of parked receivers see this copy: the slot itself may
        // be overwritten by another sender meanwhile.
        const T stored = value;
        std::uint64_t pos;
        {
            std::unique_lock lock(s.ring_mutex);
            pos = s.tail.load(std::memory_order_relaxed);
            // The overwritten value leaves in `value` and is destroyed after
            // the lock is released.
            std::swap(s.slots[s.index(pos)], value);
            s.tail.store(pos + 1, std::memory_order_release);
        }
        s.wake_for(pos, stored);
        return true;
    }

    // A receiver positioned at the current end: it sees only later values.
    Receiver<T> subscribe() const {
        shared_->receivers.fetch_add(1, std::memory_order_acq_rel);
        std::shared_lock lock(shared_->ring_mutex);
        return Receiver<T>(shared_, shared_->tail.load(std::memory_order_relaxed));
    }

    std::size_t receiver_count() const { return shared_->receivers.load(std::memory_order_acquire); }

    // Shutdown: drops every parked handler without running it. Parked
    // handlers usually own their connection, which owns its receiver, which
    // owns the bus; dropping them breaks that cycle.
    void cancel_waiters() { shared_->take_parked(); }

private:
    friend Sender<T> channel<T>(std::size_t);
    explicit Sender(std::shared_ptr<detail::Shared<T>> s) : shared_(std::move(s)) {
        shared_->senders.fetch_add(1, std::memory_order_relaxed);
    }

    void release() {
        if (!shared_) return;
        if (shared_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            shared_->closed.store(true, std::memory_order_release);
            shared_->wake_all();
        }
        shared_.reset();
    }

    std::shared_ptr<detail::Shared<T>> shared_;
};

// A bus of `capacity` slots (at least 1), all allocated now (may throw
// std::bad_alloc), with no receiver yet.
template <class T>
Sender<T> channel(std::size_t capacity) {
    return Sender<T>(std::make_shared<detail::Shared<T>>(capacity == 0 ? 1 : capacity));
}

}  // namespace qc::bus
