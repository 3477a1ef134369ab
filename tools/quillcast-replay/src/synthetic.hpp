#pragma once
// Synthetic events for load and soak runs. The stream is a realistic mix
// (mostly record creations over a handful of collections, some deletions, a
// few identity and account changes) and fully deterministic for a seed: the
// event with sequence number n depends only on (seed, n), apart from its
// `time_us`, which is the moment it is sent. Every event carries n so that a
// load client can check order, completeness and latency:
//   - commits:           rkey "seq-<n>", and record.seq = n when a record is present
//   - identity, account: the payload's `seq` = n

#include <cstdint>
#include <string>
#include <vector>

#include "event.hpp"

namespace qc::replay {

class SyntheticEvents {
public:
    explicit SyntheticEvents(std::uint64_t seed);

    // Appends the compact JSON text of event `n`, stamped with `time_us`.
    void encode(std::uint64_t n, std::int64_t time_us, std::string& out);

    // The event record itself (for tests of the mix and for debugging).
    const Event& event(std::uint64_t n, std::int64_t time_us);

private:
    // Events are drawn from a pool of prepared records that are patched in
    // place with the sequence number and the time: building a record tree
    // from scratch for every event would make this tool, rather than the
    // reader, the bottleneck of a throughput run.
    struct Slot {
        Event ev;
        std::uint64_t* record_seq = nullptr;  // record.seq inside ev, if any
    };

    std::uint64_t seed_;
    std::vector<Slot> pool_;
};

}  // namespace qc::replay
