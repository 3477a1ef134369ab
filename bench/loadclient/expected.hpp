#pragma once
// What the server should have delivered. The stand-in translator's
// synthetic stream is a function of (seed, sequence number) apart from the
// send time, which every delivered event carries, so the load client can
// rebuild the exact text the server must send for any event it sees and
// tell whether an event it did not see should have reached a filtered
// subscriber. Rebuilt events are cached by sequence number: one event is
// received by many connections.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "event_encode.hpp"
#include "synthetic.hpp"

namespace qc::loadclient {

// A subscriber's filter as the server applies it: DIDs first, then
// collections, and identity and account events only without a collection
// filter.
struct Filter {
    std::string collection;  // empty: no restriction
    std::string did;         // empty: no restriction

    bool matches(std::string_view did_of, bool is_commit_with_payload, std::string_view collection_of) const {
        if (!did.empty() && did_of != did) return false;
        if (collection.empty()) return true;
        if (!is_commit_with_payload) return false;
        return collection_of == collection;
    }
};

class Expected {
public:
    struct Attr {
        std::int64_t seq = -1;
        bool commit = false;
        std::string did;
        std::string collection;
    };

    explicit Expected(std::uint64_t seed) : gen_(seed), texts_(kTextSlots), attrs_(kAttrSlots) {}

    // The exact text of event `seq` sent at `time_us`.
    std::string_view text(std::int64_t seq, std::int64_t time_us) {
        TextSlot& s = texts_[static_cast<std::size_t>(seq) & (kTextSlots - 1)];
        if (s.seq != seq || s.time_us != time_us) {
            s.text.clear();
            encode_event(gen_.event(static_cast<std::uint64_t>(seq), time_us), s.text);
            s.seq = seq;
            s.time_us = time_us;
        }
        return s.text;
    }

    // The parts of event `seq` that filters look at.
    const Attr& attr(std::int64_t seq) {
        Attr& a = attrs_[static_cast<std::size_t>(seq) & (kAttrSlots - 1)];
        if (a.seq != seq) {
            const Event& ev = gen_.event(static_cast<std::uint64_t>(seq), 0);
            a.seq = seq;
            a.commit = ev.kind == EventKind::Commit && ev.commit.has_value();
            a.did = ev.did;
            a.collection = ev.commit ? ev.commit->collection : std::string();
        }
        return a;
    }

    bool matches(const Filter& f, std::int64_t seq) {
        const Attr& a = attr(seq);
        return f.matches(a.did, a.commit, a.collection);
    }

private:
    static constexpr std::size_t kTextSlots = 1u << 14;
    static constexpr std::size_t kAttrSlots = 1u << 16;
    struct TextSlot {
        std::int64_t seq = -1;
        std::int64_t time_us = 0;
        std::string text;
    };
    replay::SyntheticEvents gen_;
    std::vector<TextSlot> texts_;
    std::vector<Attr> attrs_;
};

}  // namespace qc::loadclient
