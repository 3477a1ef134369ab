// Any query string a client can send: parsing must never crash, and what it
// accepts must build a filter whose members obey the filter's own rules and
// whose predicate agrees with set membership.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "subscribe_query.hpp"
#include "subscriber_filter.hpp"

namespace {

qc::Event commit_event(std::string did, std::string collection) {
    qc::Event e;
    e.did = std::move(did);
    e.kind = qc::EventKind::Commit;
    e.commit = qc::Commit{};
    e.commit->collection = std::move(collection);
    return e;
}

void check_members(const qc::StringSet& set) {
    for (const auto& m : set) {
        // Members are non-empty, comma-free and already trimmed.
        if (m.empty() || m.find(',') != std::string::npos) std::abort();
        if (qc::trim_unicode_space(m).size() != m.size()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view query(reinterpret_cast<const char*>(data), size);
    auto parsed = qc::parse_subscribe_query(query);
    if (auto* err = std::get_if<std::string>(&parsed)) {
        if (err->empty()) std::abort();
        return 0;
    }
    const auto& q = std::get<qc::SubscribeQuery>(parsed);
    const qc::SubscriberFilter f = qc::build_filter(q.wanted_collections, q.wanted_dids);
    check_members(f.wanted_collections);
    check_members(f.wanted_dids);

    // A fixed event: delivered exactly when each non-empty set holds its field.
    static const qc::Event fixed = commit_event("did:plc:fuzz", "app.fuzz.post");
    const bool expected = (f.wanted_dids.empty() || f.wanted_dids.contains(fixed.did)) &&
                          (f.wanted_collections.empty() ||
                           f.wanted_collections.contains(fixed.commit->collection));
    if (qc::matches(f, fixed) != expected) std::abort();

    // An event made of members of both sets must always be delivered.
    if (!f.wanted_dids.empty() && !f.wanted_collections.empty()) {
        const qc::Event own = commit_event(*f.wanted_dids.begin(), *f.wanted_collections.begin());
        if (!qc::matches(f, own)) std::abort();
        qc::Event identity = own;
        identity.kind = qc::EventKind::Identity;
        if (qc::matches(f, identity)) std::abort();
    }
    return 0;
}
