/*
 * Generates a deterministic stream of synthetic events. The constructor fills a fixed pool of
 * prebuilt events. Each pool slot draws from its own Rng, seeded from the seed and the slot index,
 * so the same seed always gives the same pool. event(n) hashes n into the pool and restamps that
 * slot's time, rkey and sequence numbers in place, then returns a reference to it. That reference
 * is rewritten by the next call that lands on the same slot, so it must be encoded, as encode
 * does, before the next call.
 */
#include "synthetic.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <utility>

#include "event_encode.hpp"

namespace qc::replay {
namespace {

// splitmix64: tiny, fast, and the same on every platform and standard
// library, unlike the distributions of <random>.
std::uint64_t mix(std::uint64_t x) {
    // Stateless: equal inputs give equal outputs. That lets it serve both as the Rng step and as a
    // hash of seeds and indexes.
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Counter-based: each draw is mix() of a counter that goes up by one. Two Rngs with the same seed
// therefore give the same sequence.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() { return mix(state_++); }
    // Uniform in [0, n).
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    // Inclusive at both ends. For example, between(20, 200) calls below(181) and yields 20 through
    // 200.
    std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + below(hi - lo + 1); }
    // Keeps the top 53 bits of a draw and scales them by 2^-53, giving a double in [0, 1) that
    // never reaches 1.0.
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

private:
    std::uint64_t state_;
};

// The number of distinct prebuilt events; event(n) maps every n onto one of these.
constexpr std::size_t kPoolSize = 4096;
// Account indexes run from 0 to 4999, for event authors as well as for subjects and reply targets.
constexpr std::size_t kDidCount = 5000;
constexpr std::size_t kMaxRecordBytes = 2000;
constexpr std::int64_t kEpoch = 1704067200;  // 2024-01-01T00:00:00Z

constexpr std::string_view kPost = "app.example.feed.post";
constexpr std::string_view kLike = "app.example.feed.like";
constexpr std::string_view kRepost = "app.example.feed.repost";
constexpr std::string_view kFollow = "app.example.graph.follow";
constexpr std::string_view kProfile = "app.example.actor.profile";

// Words for generated text: plain ASCII, accented Latin, other scripts, an
// emoji, and pieces that need escaping in JSON (quotes, a backslash, a tab,
// a line break), in roughly the proportions seen in real posts.
constexpr std::array<std::string_view, 64> kWords = {
    "the",      "a",        "of",       "and",        "to",      "in",      "is",
    "it",       "that",     "for",      "on",         "with",    "this",    "was",
    "morning",  "coffee",   "release",  "weekend",    "thread",  "photo",   "garden",
    "river",    "music",    "library",  "question",   "answer",  "build",   "test",
    "tonight",  "finally",  "really",   "great",      "small",   "update",  "news",
    "café",     "naïve",    "Zürich",   "über",       "señor",   "crème",   "façade",
    "日本語",   "こんにちは", "привет",   "мир",        "γειά",    "שלום",    "مرحبا",
    "🎉",       "🌱",       "☕",       "👀",         "→",       "—",       "“quoted”",
    "\"really\"", "C:\\tmp", "tab\there", "line\nbreak", "#tag",   "@someone", "100%",
    "ok",
};

constexpr std::array<std::string_view, 6> kLangs = {"en", "de", "ja", "fr", "es", "pt"};
constexpr std::array<std::string_view, 3> kStatuses = {"deactivated", "takendown", "suspended"};

// Exactly 32 letters, so below(32) can pick any of them; the array is one longer because of its
// terminator.
constexpr char kBase32[] = "abcdefghijklmnopqrstuvwxyz234567";

// Uses one draw per character, so its length fixes how far the Rng advances.
std::string base32(Rng& rng, std::size_t len) {
    std::string s(len, 'a');
    for (auto& c : s) c = kBase32[rng.below(32)];
    return s;
}

// Depends only on the seed and the index. Referenced accounts are therefore drawn from the same
// set of DIDs as event authors.
std::string did_for(std::uint64_t seed, std::uint64_t index) {
    Rng rng(mix(seed ^ 0xD1D5ULL) ^ mix(index));
    return "did:plc:" + base32(rng, 24);
}

// Formats as YYYY-MM-DDTHH:MM:SS.mmmZ in UTC; millis is reduced mod 1000 to keep it at three
// digits.
std::string iso_time(std::int64_t secs, std::uint32_t millis) {
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis % 1000);
    return buf;
}

// Appends space-separated words until the target length is reached. The result can pass the target
// by up to one word plus its space, and a target of 0 gives an empty string.
std::string text_of(Rng& rng, std::size_t target_bytes) {
    std::string s;
    s.reserve(target_bytes + 16);
    while (s.size() < target_bytes) {
        if (!s.empty()) s += ' ';
        // Mostly common words; the rest (non-ASCII, emoji, escapes) less often.
        std::size_t i = rng.unit() < 0.8 ? rng.below(35) : rng.below(kWords.size());
        s += kWords[i];
    }
    return s;
}

using Object = JsonValue::Object;

// Objects hold their members sorted by key with unique keys.
JsonValue object(Object members) {
    // Lets callers add members in any order.
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return JsonValue(std::move(members));
}

JsonValue str(std::string_view s) { return JsonValue(std::string(s)); }

std::string cid_of(Rng& rng) { return "bafyrei" + base32(rng, 52); }

JsonValue strong_ref(Rng& rng, std::uint64_t seed) {
    std::string uri = "at://" + did_for(seed, rng.below(kDidCount)) + "/" + std::string(kPost) +
                      "/3k" + base32(rng, 11);
    return object({{"cid", str(cid_of(rng))}, {"uri", JsonValue(std::move(uri))}});
}

// 70% of posts are short (20 to 200 bytes), 25% medium (200 to 800) and 5% long (800 to 1700).
std::size_t post_length(Rng& rng) {
    double u = rng.unit();
    if (u < 0.70) return rng.between(20, 200);
    if (u < 0.95) return rng.between(200, 800);
    return rng.between(800, 1700);
}

JsonValue record_for(std::string_view collection, Rng& rng, std::uint64_t seed,
                     const std::string& created) {
    Object m;
    m.emplace_back("$type", str(collection));
    m.emplace_back("createdAt", str(created));
    // A placeholder of 0. The constructor keeps a pointer to this value, and event() overwrites it
    // with n on every call.
    m.emplace_back("seq", JsonValue(std::uint64_t{0}));
    if (collection == kPost) {
        std::size_t text_bytes = post_length(rng);
        if (rng.unit() < 0.25) {
            // A rich-text facet pointing into the text, as clients attach to tags.
            // Texts are at least 20 bytes long, so the facet lies inside.
            std::uint64_t end = rng.between(3, 20);
            Object feature{{"$type", str("app.example.richtext.facet#tag")},
                           {"tag", str("tag" + std::to_string(rng.below(100)))}};
            Object index{{"byteEnd", JsonValue(end)}, {"byteStart", JsonValue(std::uint64_t{0})}};
            JsonValue::Array features{object(std::move(feature))};
            JsonValue::Array facets{object({{"features", JsonValue(std::move(features))},
                                            {"index", object(std::move(index))}})};
            m.emplace_back("facets", JsonValue(std::move(facets)));
        }
        if (rng.unit() < 0.3) {
            JsonValue parent = strong_ref(rng, seed);
            JsonValue root = strong_ref(rng, seed);
            m.emplace_back("reply", object({{"parent", std::move(parent)}, {"root", std::move(root)}}));
        }
        m.emplace_back("langs", JsonValue(JsonValue::Array{str(kLangs[rng.below(kLangs.size())])}));
        // Records stay within 2 KB: the text gets what the other members
        // leave, less room for its key, its last word and its escapes.
        std::string rest;
        // Encodes the record without its text, only to measure how much of the 2000-byte budget is
        // left.
        encode_json_value(object(m), rest);
        // For example, if the rest encodes to 300 bytes, room is 2000 - 300 - 64 = 1636, and the
        // text target is the smaller of post_length and 1636.
        std::size_t room = kMaxRecordBytes - rest.size() - 64;
        std::string text = text_of(rng, std::min(text_bytes, room));
        m.emplace_back("text", JsonValue(std::move(text)));
    } else if (collection == kLike || collection == kRepost) {
        m.emplace_back("subject", strong_ref(rng, seed));
    } else if (collection == kFollow) {
        m.emplace_back("subject", str(did_for(seed, rng.below(kDidCount))));
    } else {
        // Only profiles reach this branch, since pick_collection returns no other collection.
        m.emplace_back("displayName", JsonValue(text_of(rng, rng.between(4, 30))));
        m.emplace_back("description", JsonValue(text_of(rng, rng.between(40, 600))));
    }
    return object(std::move(m));
}

// 30% posts, 40% likes, 10% reposts, 15% follows and 5% profiles.
std::string_view pick_collection(Rng& rng) {
    double u = rng.unit();
    if (u < 0.30) return kPost;
    if (u < 0.70) return kLike;
    if (u < 0.80) return kRepost;
    if (u < 0.95) return kFollow;
    return kProfile;
}

}  // namespace

SyntheticEvents::SyntheticEvents(std::uint64_t seed) : seed_(seed) {
    pool_.resize(kPoolSize);
    for (std::size_t i = 0; i < kPoolSize; ++i) {
        Rng rng(mix(seed) ^ mix(0xC0FFEEULL + i));
        Event& ev = pool_[i].ev;
        // Active accounts dominate: a skewed pick of the DID.
        double u = rng.unit();
        // Squaring skews picks toward low indexes. For example, u = 0.5 gives index 1250, so half
        // of all events come from the lowest quarter of the accounts.
        ev.did = did_for(seed, static_cast<std::uint64_t>(u * u * kDidCount));
        // Slots are 7 seconds apart; slot 3, for example, is stamped kEpoch + 21 seconds.
        std::string when = iso_time(kEpoch + static_cast<std::int64_t>(i) * 7,
                                    static_cast<std::uint32_t>(rng.below(1000)));
        // 85% are create or update commits, 8% deletes, 4% identity events and 3% account events.
        double kind = rng.unit();
        if (kind < 0.85) {
            std::string_view collection = pick_collection(rng);
            Commit c;
            c.rev = "3l" + base32(rng, 11);
            c.operation = rng.unit() < 0.04 && collection == kProfile ? CommitOperation::Update
                          : rng.unit() < 0.02                          ? CommitOperation::Update
                                                                       : CommitOperation::Create;
            c.collection = std::string(collection);
            c.cid = cid_of(rng);
            c.record = record_for(collection, rng, seed, when);
            ev.kind = EventKind::Commit;
            ev.commit = std::move(c);
        } else if (kind < 0.93) {
            // Deletes carry no cid or record, so they get no record_seq pointer.
            Commit c;
            c.rev = "3l" + base32(rng, 11);
            c.operation = CommitOperation::Delete;
            c.collection = std::string(pick_collection(rng));
            ev.kind = EventKind::Commit;
            ev.commit = std::move(c);
        } else if (kind < 0.97) {
            Identity id;
            id.did = ev.did;
            id.time = when;
            if (rng.unit() < 0.8) id.handle = "user" + std::to_string(rng.below(100000)) + ".example.test";
            ev.kind = EventKind::Identity;
            ev.identity = std::move(id);
        } else {
            Account acc;
            acc.did = ev.did;
            acc.time = when;
            acc.active = rng.unit() < 0.6;
            if (!acc.active) acc.status = std::string(kStatuses[rng.below(kStatuses.size())]);
            ev.kind = EventKind::Account;
            ev.account = std::move(acc);
        }
        // 32 bytes hold "seq-" plus the at most 20 digits of a uint64. The rkey assignment in
        // event() therefore never reallocates.
        if (ev.commit) ev.commit->rkey.reserve(32);
    }
    // Pointers into the record trees are taken once the pool no longer moves.
    for (auto& slot : pool_) {
        // Skips deletes, identity events and account events; only commits with a record have a
        // "seq" member.
        if (!slot.ev.commit || !slot.ev.commit->record) continue;
        auto& members = std::get<Object>(slot.ev.commit->record->v);
        for (auto& [key, value] : members)
            if (key == "seq") slot.record_seq = &std::get<std::uint64_t>(value.v);
    }
}

const Event& SyntheticEvents::event(std::uint64_t n, std::int64_t time_us) {
    // Mixing n with the seed scatters consecutive n across the pool. A given n always lands on the
    // same slot, but different n can share one.
    Slot& slot = pool_[mix(seed_ ^ mix(n)) % pool_.size()];
    Event& ev = slot.ev;
    ev.time_us = time_us;
    if (ev.commit) {
        char digits[24];
        // 24 characters hold any uint64, so the conversion cannot run out of room and its error is
        // ignored.
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
        (void)ec;
        ev.commit->rkey.assign("seq-");
        ev.commit->rkey.append(digits, end);
        // The record's "seq" and the rkey both carry n, so two uses of the same slot still encode
        // differently.
        if (slot.record_seq) *slot.record_seq = n;
    }
    if (ev.identity) ev.identity->seq = static_cast<std::int64_t>(n);
    if (ev.account) ev.account->seq = static_cast<std::int64_t>(n);
    return ev;
}

void SyntheticEvents::encode(std::uint64_t n, std::int64_t time_us, std::string& out) {
    encode_event(event(n, time_us), out);
}

}  // namespace qc::replay
