#pragma once
// The process-wide metric registry and its six metrics. Every value is a
// lock-free atomic integer so that the event path pays one atomic operation
// per update; the registry itself is only locked when a metric or a labelled
// series comes into being, and shared-locked by scrapes.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qc::metrics {

// Each value sits on a cache line of its own: subscriber connections on
// different threads bump different metrics constantly, and sharing a line
// would make them contend for it.
inline constexpr std::size_t kCacheLine = 64;

class alignas(kCacheLine) Gauge {
public:
    void inc() { value_.fetch_add(1, std::memory_order_relaxed); }
    void dec() { value_.fetch_sub(1, std::memory_order_relaxed); }
    void set(std::int64_t v) { value_.store(v, std::memory_order_relaxed); }
    std::int64_t get() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> value_{0};
};

class alignas(kCacheLine) Counter {
public:
    void inc(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t get() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

// A family of counters told apart by the value of one label. A series is
// created, at 0, by the first with_label() for its value; the reference
// handed out stays valid for the life of the vector, so hot paths may cache
// it.
class CounterVec {
public:
    explicit CounterVec(std::string label_name) : label_name_(std::move(label_name)) {}
    CounterVec(const CounterVec&) = delete;
    CounterVec& operator=(const CounterVec&) = delete;

    Counter& with_label(std::string_view value);

    const std::string& label_name() const { return label_name_; }

    // Calls f(label_value, counter_value) for each series, in label order.
    template <typename F>
    void for_each(F&& f) const {
        std::shared_lock lock(mutex_);
        for (const auto& [label, counter] : series_) f(std::string_view(label), counter->get());
    }

    bool empty() const {
        std::shared_lock lock(mutex_);
        return series_.empty();
    }

private:
    std::string label_name_;
    mutable std::shared_mutex mutex_;
    // Counters are heap-allocated so that the map may rebalance without
    // moving them; std::less<> allows lookup by string_view.
    std::map<std::string, std::unique_ptr<Counter>, std::less<>> series_;
};

// An ordered set of metric families that encodes itself as Prometheus text
// (format 0.0.4). The process uses one, behind the accessors below; tests may
// build their own.
class Registry {
public:
    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Create a metric, owned by the registry, and append its family. Names
    // must be distinct; the returned reference lives as long as the registry.
    Gauge& add_gauge(std::string name, std::string help);
    CounterVec& add_counter_vec(std::string name, std::string help, std::string label_name);

    // Gathers every family in registration order and writes HELP, TYPE and
    // one sample line per series. A labelled family without any series yet
    // is left out.
    std::string encode() const;

private:
    struct Family {
        std::string name;
        std::string help;
        std::unique_ptr<Gauge> gauge;
        std::unique_ptr<CounterVec> vec;
    };

    mutable std::shared_mutex mutex_;
    std::vector<std::unique_ptr<Family>> families_;
};

// The process-wide registry.
Registry& registry();

// Accessors: the first call anywhere creates and registers the metric (once,
// concurrent first callers wait for it); it then lives until the process
// exits.
Gauge& subscribers_connected();
CounterVec& subscribers_total();
CounterVec& events_sent_total();
CounterVec& subscriber_dropouts_total();
Gauge& translator_connected();
CounterVec& bytes_sent_total();

// The process-wide registry's exposition.
std::string encode_text();

}  // namespace qc::metrics
