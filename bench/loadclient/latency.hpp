#pragma once
// A latency histogram cheap enough to update for every message: exact
// below 128 µs, then 64 sub-buckets per power of two (under 1.6% error),
// which is plenty for p50/p99 figures and costs one array increment.

#include <array>
#include <bit>
#include <cstdint>

namespace qc::loadclient {

class LatencyHistogram {
public:
    void add(std::int64_t us) {
        std::uint64_t v = us < 0 ? 0 : static_cast<std::uint64_t>(us);
        ++counts_[index(v)];
        ++total_;
        if (v > max_) max_ = v;
    }

    void merge(const LatencyHistogram& o) {
        for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += o.counts_[i];
        total_ += o.total_;
        if (o.max_ > max_) max_ = o.max_;
    }

    void clear() { *this = LatencyHistogram{}; }

    std::uint64_t count() const { return total_; }
    std::uint64_t max() const { return max_; }

    // The smallest recorded value at or above the fraction `q` of samples
    // (the bucket's upper edge, so figures err on the slow side).
    std::uint64_t quantile(double q) const {
        if (total_ == 0) return 0;
        auto rank = static_cast<std::uint64_t>(q * static_cast<double>(total_));
        if (rank >= total_) rank = total_ - 1;
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < counts_.size(); ++i) {
            seen += counts_[i];
            if (seen > rank) {
                std::uint64_t hi = upper(i);
                return hi < max_ ? hi : max_;
            }
        }
        return max_;
    }

private:
    static constexpr int kSub = 6;  // 64 sub-buckets per octave
    static constexpr std::size_t kLinear = 128;
    static constexpr std::size_t kBuckets = kLinear + (64 - 7) * (1u << kSub);

    static std::size_t index(std::uint64_t v) {
        if (v < kLinear) return static_cast<std::size_t>(v);
        int e = 63 - std::countl_zero(v);  // >= 7
        auto sub = static_cast<std::size_t>((v >> (e - kSub)) & ((1u << kSub) - 1));
        return kLinear + static_cast<std::size_t>(e - 7) * (1u << kSub) + sub;
    }

    static std::uint64_t upper(std::size_t i) {
        if (i < kLinear) return i;
        std::size_t k = i - kLinear;
        int e = static_cast<int>(k >> kSub) + 7;
        std::uint64_t sub = k & ((1u << kSub) - 1);
        std::uint64_t lo = (std::uint64_t{1} << e) | (sub << (e - kSub));
        return lo + (std::uint64_t{1} << (e - kSub)) - 1;
    }

    std::array<std::uint64_t, kBuckets> counts_{};
    std::uint64_t total_ = 0;
    std::uint64_t max_ = 0;
};

}  // namespace qc::loadclient
