#pragma once
// What one subscriber wants delivered: the collections and DIDs it named at
// the handshake. Built once per subscriber and never changed; `matches` runs
// for every event and every subscriber, so it only does hash lookups on text
// the event already holds.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "event.hpp"

namespace qc {

// Hashes std::string and std::string_view alike so that lookups by a view
// need no temporary string.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
        return std::hash<std::string_view>{}(s);
    }
};

// A set of exact byte strings with lookup by std::string_view.
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

struct SubscriberFilter {
    StringSet wanted_collections;  // empty: no restriction by collection
    StringSet wanted_dids;         // empty: no restriction by DID
};

// Each value is split at every ',' and each piece trimmed of Unicode white
// space; empty pieces are dropped and duplicates kept once. Members are
// stored byte for byte as they are after trimming.
SubscriberFilter build_filter(const std::vector<std::string>& collections,
                              const std::vector<std::string>& dids);

// Deliver or skip. Identity and account events pass only when no collection
// is wanted; a commit without its payload likewise. No allocation, no lock.
bool matches(const SubscriberFilter& f, const Event& e) noexcept;

// Removes leading and trailing Unicode White_Space code points from valid
// UTF-8 text.
std::string_view trim_unicode_space(std::string_view s) noexcept;

}  // namespace qc
