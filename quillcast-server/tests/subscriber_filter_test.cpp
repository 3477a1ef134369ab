// Building a subscriber's filter from its two lists (splitting at commas,
// trimming Unicode white space, dropping empties and duplicates) and the
// deliver-or-skip predicate applied to every event.

#include "subscriber_filter.hpp"
#include "subscribe_query.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <variant>
#include <vector>

// Every allocation in this test program goes through here, so a test can
// tell whether a stretch of code allocated at all.
namespace {
// Set by the test around the stretch it measures. While it is false, operator new counts nothing,
// so setup and gtest's own allocations stay out of the count.
std::atomic<bool> g_counting{false};
// Number of operator new calls made while g_counting was true. The test resets it to zero before
// it starts measuring.
std::atomic<long> g_allocations{0};
}  // namespace

// Kept out of line so the compiler does not pair the inlined malloc/free
// with the new-expressions that call these.
[[gnu::noinline]] void* operator new(std::size_t n) {
    // The count is taken before malloc, so a request that later throws bad_alloc is still counted.
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
    // malloc(0) may return null, which here would throw for a legal zero-size request. Asking for
    // one byte instead keeps every successful new non-null.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// Memory comes from malloc, so both the unsized and the sized delete release it with free. The
// size argument is ignored.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qc {
namespace {

using Members = std::set<std::string>;

// Copies into a std::set so the expected members compare equal whatever order StringSet iterates
// in.
Members members(const StringSet& s) { return Members(s.begin(), s.end()); }

// One list of raw values, fed once as the collections list and once as the DIDs list, with the set
// expected after splitting, trimming and removing duplicates.
struct BuildCase {
    const char* name;
    std::vector<std::string> values;
    Members expected;
};

TEST(BuildFilter, SplitsTrimsAndDeduplicates) {
    const BuildCase cases[] = {
        {"no values", {}, {}},
        {"one empty value", {""}, {}},
        {"blank values", {" ", "\t\n", ",", " , ,,", "\xE3\x80\x80"}, {}},
        {"repeat and comma mixed", {"a.b, c.d", "e.f,,  "}, {"a.b", "c.d", "e.f"}},
        {"duplicates kept once", {"a,a", "a", " a "}, {"a"}},
        {"U+3000 around a name", {"\xE3\x80\x80" "app.x\xE3\x80\x80"}, {"app.x"}},
        {"U+00A0 around names", {"\xC2\xA0" "app.y\xC2\xA0,\xC2\xA0z"}, {"app.y", "z"}},
        {"mixed white space", {"\t\xE2\x80\xA8 did:a \xE2\x80\xA9\r\n"}, {"did:a"}},
        {"inner white space kept", {" a b ", "c\xE3\x80\x80" "d"}, {"a b", "c\xE3\x80\x80" "d"}},
        {"case kept", {"X.Y,x.y"}, {"X.Y", "x.y"}},
        {"wildcard is literal", {"app.*"}, {"app.*"}},
        {"leading and trailing commas", {",a,", ",,b"}, {"a", "b"}},
        // Characters that look blank but are not White_Space are kept.
        {"zero width space kept", {"\xE2\x80\x8B" "a"}, {"\xE2\x80\x8B" "a"}},
        {"byte order mark kept", {"a\xEF\xBB\xBF"}, {"a\xEF\xBB\xBF"}},
        {"mongolian vowel separator kept", {"\xE1\xA0\x8E"}, {"\xE1\xA0\x8E"}},
        {"replacement character kept", {" \xEF\xBF\xBD "}, {"\xEF\xBF\xBD"}},
        {"not validated", {"not a did", "did:plc:\xF0\x9F\x98\x80"},
         {"not a did", "did:plc:\xF0\x9F\x98\x80"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both lists follow the same rules and do not leak into each other.
        const SubscriberFilter as_collections = build_filter(c.values, {});
        // Compared as sets. For example, "a,a", "a" and " a " all reduce to the one member "a".
        EXPECT_EQ(members(as_collections.wanted_collections), c.expected);
        EXPECT_TRUE(as_collections.wanted_dids.empty());
        // The same values passed as the second argument must give the same set and leave the
        // collections side empty.
        const SubscriberFilter as_dids = build_filter({}, c.values);
        EXPECT_EQ(members(as_dids.wanted_dids), c.expected);
        EXPECT_TRUE(as_dids.wanted_collections.empty());
    }
}

// Every Unicode White_Space code point, in UTF-8.
const char* const kWhiteSpace[] = {
    "\x09", "\x0A", "\x0B", "\x0C", "\x0D", "\x20",
    "\xC2\x85",      // U+0085
    "\xC2\xA0",      // U+00A0
    "\xE1\x9A\x80",  // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",  // U+2000..U+200A
    "\xE2\x80\xA8",  // U+2028
    "\xE2\x80\xA9",  // U+2029
    "\xE2\x80\xAF",  // U+202F
    "\xE2\x81\x9F",  // U+205F
    "\xE3\x80\x80",  // U+3000
};

// padded puts one copy of the code point before "x", one between "x" and "y", and two after "y".
// Only the outer copies go, so trimming touches the ends and never the middle.
TEST(TrimUnicodeSpace, EveryWhiteSpaceCodePoint) {
    std::string all;
    for (const char* ws : kWhiteSpace) {
        SCOPED_TRACE(testing::PrintToString(std::string(ws)));
        const std::string padded = std::string(ws) + "x" + ws + "y" + ws + ws;
        EXPECT_EQ(trim_unicode_space(padded), std::string("x") + ws + "y");
        // A string made only of white space trims to empty.
        EXPECT_EQ(trim_unicode_space(std::string(ws) + ws), "");
        all += ws;
    }
    // Every code point concatenated on both sides still trims to "mid". Trimming therefore keeps
    // going across runs that mix different kinds of white space.
    EXPECT_EQ(trim_unicode_space(all + "mid" + all), "mid");
}

// Each neighbour case holds the code points just below and just above a white-space range, so an
// off-by-one range bound would trim one of them. The last three cases hold a truncated sequence, a
// lone continuation byte, and a four-byte sequence followed by a space.
TEST(TrimUnicodeSpace, NeighboursAndOddInput) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"abc", "abc"},
        // Neighbours of the white-space ranges are not trimmed.
        {"\x08" "a\x0E", "\x08" "a\x0E"},
        {"\x1F" "a\x21", "\x1F" "a\x21"},
        {"\xC2\x84" "a\xC2\x86", "\xC2\x84" "a\xC2\x86"},
        {"\xE1\x9A\x81" "a", "\xE1\x9A\x81" "a"},
        {"\xE2\x80\x8B" "a\xE2\x80\xA7", "\xE2\x80\x8B" "a\xE2\x80\xA7"},
        {"\xE2\x80\xAA" "a\xE2\x80\xAE", "\xE2\x80\xAA" "a\xE2\x80\xAE"},
        {"\xE2\x81\x9E" "a\xE2\x81\xA0", "\xE2\x81\x9E" "a\xE2\x81\xA0"},
        {"\xE3\x80\x81" "a", "\xE3\x80\x81" "a"},
        // Text that is not UTF-8 is left as it is and read safely.
        {"\xE3\x80", "\xE3\x80"},
        {" \x80 ", "\x80"},
        {"\xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(trim_unicode_space(c.in), c.out);
    }
}

// A Commit event whose payload has only its collection set.
Event commit_event(std::string did, std::string collection) {
    Event e;
    e.did = std::move(did);
    e.kind = EventKind::Commit;
    e.commit = Commit{};
    e.commit->collection = std::move(collection);
    return e;
}
// A Commit kind with no commit payload. The table below expects it to pass a DID-only filter and
// to fail any filter that names collections.
Event bare_commit(std::string did) {
    Event e;
    e.did = std::move(did);
    e.kind = EventKind::Commit;
    return e;
}
// The fixed fields of the Identity payload are the same in every call. The rows below vary only
// the DID and the kind.
Event identity_event(std::string did) {
    Event e;
    e.did = did;
    e.kind = EventKind::Identity;
    e.identity = Identity{1, std::move(did), "2024-01-01T00:00:00Z", std::nullopt};
    return e;
}
Event account_event(std::string did) {
    Event e;
    e.did = did;
    e.kind = EventKind::Account;
    e.account = Account{1, std::move(did), "2024-01-01T00:00:00Z", true, std::nullopt};
    return e;
}

// Attaches a Commit payload to an event of any kind without changing its kind. This checks that a
// non-commit event does not match a collection through a stray payload.
Event with_commit(Event e, std::string collection) {
    e.commit = Commit{};
    e.commit->collection = std::move(collection);
    return e;
}

TEST(Matches, EveryCombinationOfFilterAndEvent) {
    // Four filters: none, DID only, collection only, both.
    const SubscriberFilter filters[4] = {
        build_filter({}, {}),
        build_filter({}, {"did:a"}),
        build_filter({"x.y"}, {}),
        build_filter({"x.y"}, {"did:a"}),
    };
    // Expected outcome under each filter, in the order above ('1' = deliver).
    const struct {
        const char* name;
        Event event;
        // Character f gives the outcome under filters[f]. For example, "1010" for a commit of x.y
        // by did:b means: delivered with no filter, skipped by the DID-only filter, delivered by
        // the collection-only filter, and skipped when both are set because the DID fails.
        const char* expected;
    } rows[] = {
        {"commit x.y by did:a", commit_event("did:a", "x.y"), "1111"},
        {"commit x.y by did:b", commit_event("did:b", "x.y"), "1010"},
        {"commit x.y.z by did:a", commit_event("did:a", "x.y.z"), "1100"},
        {"commit x.y.z by did:b", commit_event("did:b", "x.y.z"), "1000"},
        {"commit X.Y by did:a", commit_event("did:a", "X.Y"), "1100"},
        {"commit x by did:a", commit_event("did:a", "x"), "1100"},
        {"commit without payload by did:a", bare_commit("did:a"), "1100"},
        {"commit without payload by did:b", bare_commit("did:b"), "1000"},
        {"identity of did:a", identity_event("did:a"), "1100"},
        {"identity of did:b", identity_event("did:b"), "1000"},
        {"account of did:a", account_event("did:a"), "1100"},
        {"account of did:b", account_event("did:b"), "1000"},
        // The kind decides, even if a non-commit record somehow carries a payload.
        {"identity of did:a carrying x.y", with_commit(identity_event("did:a"), "x.y"), "1100"},
        {"account of did:a carrying x.y", with_commit(account_event("did:a"), "x.y"), "1100"},
        {"commit x.y by DID:A", commit_event("DID:A", "x.y"), "1010"},
        {"commit x.y by did: (a prefix of did:a)", commit_event("did:", "x.y"), "1010"},
    };
    for (const auto& row : rows) {
        for (int f = 0; f < 4; ++f) {
            SCOPED_TRACE(std::string(row.name) + ", filter " + std::to_string(f));
            // Compares the predicate with the table cell for this row and filter.
            EXPECT_EQ(matches(filters[f], row.event), row.expected[f] == '1');
        }
    }
}

// "a.b,c.d" splits into two members. Matching is a comparison of the whole exact bytes, so
// "app.x", "app.", "A.B", "a.b " and the unsplit "a.b,c.d" all miss. The event's collection is not
// trimmed.
TEST(Matches, ExactBytesNoWildcardsNoPrefixes) {
    const SubscriberFilter f = build_filter({"app.*", "a.b,c.d", "\xEF\xBF\xBD"}, {});
    const struct {
        const char* collection;
        bool delivered;
    } cases[] = {
        {"app.*", true},   {"app.x", false}, {"app.", false},     {"app", false},
        {"a.b", true},     {"c.d", true},    {"a.b,c.d", false},  {"a.b ", false},
        {"A.B", false},    {"", false},      {"\xEF\xBF\xBD", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.collection);
        EXPECT_EQ(matches(f, commit_event("did:x", c.collection)), c.delivered);
    }
}

// The DIDs run from 0 to 1999, so 1999 is the last member and 2000 lies just past them. The third
// check shows that a listed DID still needs a wanted collection.
TEST(Matches, ManyMembers) {
    std::vector<std::string> dids;
    for (int i = 0; i < 2000; ++i) dids.push_back("did:plc:" + std::to_string(i));
    const SubscriberFilter f = build_filter({"app.bsky.feed.post"}, dids);
    EXPECT_EQ(f.wanted_dids.size(), 2000u);
    EXPECT_TRUE(matches(f, commit_event("did:plc:1999", "app.bsky.feed.post")));
    EXPECT_FALSE(matches(f, commit_event("did:plc:2000", "app.bsky.feed.post")));
    EXPECT_FALSE(matches(f, commit_event("did:plc:0", "app.bsky.feed.like")));
}

TEST(Matches, AllocatesNothing) {
    // Long texts, so that any copy into a std::string would need the heap.
    const std::string did(200, 'd');
    // 200 bytes is past any small-string buffer, so a copy of the DID or the collection inside
    // matches would show up as a heap allocation.
    const std::string collection(200, 'c');
    const SubscriberFilter filters[] = {
        build_filter({}, {}),
        build_filter({collection}, {}),
        build_filter({}, {did}),
        build_filter({collection, collection + "2"}, {did, did + "2"}),
    };
    const Event events[] = {
        commit_event(did, collection), commit_event(did + "x", collection + "x"),
        bare_commit(did), identity_event(did), account_event(did + "x"),
    };
    long delivered = 0;
    // The counter is reset before counting is switched on. It is switched off again before the
    // EXPECT macros, whose failure output may allocate.
    g_allocations = 0;
    g_counting = true;
    for (const auto& f : filters) {
        for (const auto& e : events) delivered += matches(f, e) ? 1 : 0;
    }
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0);
    // With no filter, all 5 events pass. The collection-only filter passes 1 event, commit(did,
    // collection). The DID-only filter passes 3: that commit, bare_commit(did) and identity(did).
    // The filter with both lists passes only commit(did, collection), because did+"x" is neither
    // did nor did+"2".
    EXPECT_EQ(delivered, 5 + 1 + 3 + 1);
    // The operand of noexcept is not evaluated, so this checks at compile time that matches is
    // declared noexcept without calling it.
    static_assert(noexcept(matches(filters[0], events[0])));
}

TEST(Matches, FromQueryString) {
    // The whole road from the text a subscriber sends to what it receives.
    const auto parsed = parse_subscribe_query(
        "wantedCollections=a.b,%20c.d&wantedCollections=e.f,,%20%20&wantedDids=%E3%80%80did:a");
    ASSERT_TRUE(std::holds_alternative<SubscribeQuery>(parsed));
    const auto& q = std::get<SubscribeQuery>(parsed);
    // The parser keeps each value whole. Splitting at commas and trimming happen here in
    // build_filter.
    const SubscriberFilter f = build_filter(q.wanted_collections, q.wanted_dids);
    EXPECT_EQ(members(f.wanted_collections), (Members{"a.b", "c.d", "e.f"}));
    EXPECT_EQ(members(f.wanted_dids), (Members{"did:a"}));
    EXPECT_TRUE(matches(f, commit_event("did:a", "e.f")));
    EXPECT_FALSE(matches(f, commit_event("did:a", "g.h")));
    // An identity event has no collection, so it fails once any collection is wanted, even though
    // its DID is listed.
    EXPECT_FALSE(matches(f, identity_event("did:a")));

    // "wantedCollections=" parses to one empty value. build_filter drops it, which leaves an empty
    // set, and an empty set delivers every event. std::get throws if the query was refused.
    const auto empty = std::get<SubscribeQuery>(parse_subscribe_query("wantedCollections="));
    const SubscriberFilter open = build_filter(empty.wanted_collections, empty.wanted_dids);
    EXPECT_TRUE(open.wanted_collections.empty());
    EXPECT_TRUE(matches(open, identity_event("did:z")));
    EXPECT_TRUE(matches(open, account_event("did:z")));
    EXPECT_TRUE(matches(open, commit_event("did:z", "any.thing")));
}

}  // namespace
}  // namespace qc
