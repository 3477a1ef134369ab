// The /subscribe query string: form-urlencoded decoding, grouping of
// repeated keys, the conversions of cursor/compress/requireHello and the
// exact error texts a malformed query is refused with.

#include "subscribe_query.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace qc {

// Readable failure output for whole records.
void PrintTo(const SubscribeQuery& q, std::ostream* os) {
    const auto list = [&](const std::vector<std::string>& v) {
        *os << '[';
        for (const auto& s : v) *os << testing::PrintToString(s) << ',';
        *os << ']';
    };
    *os << "{collections=";
    list(q.wanted_collections);
    *os << " dids=";
    list(q.wanted_dids);
    *os << " cursor=" << (q.cursor ? std::to_string(*q.cursor) : "none");
    *os << " compress=" << (q.compress ? (*q.compress ? "true" : "false") : "none");
    *os << " requireHello=" << (q.require_hello ? (*q.require_hello ? "true" : "false") : "none")
        << '}';
}

namespace {

constexpr const char* kInvalidDigit = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";
constexpr const char* kNotBool = "provided string was not `true` or `false`";
constexpr const char* kUnsupported = "unsupported value";

SubscribeQuery parse_ok(std::string_view query) {
    auto r = parse_subscribe_query(query);
    if (auto* err = std::get_if<std::string>(&r)) {
        ADD_FAILURE() << "query " << testing::PrintToString(std::string(query))
                      << " refused: " << *err;
        return {};
    }
    return std::get<SubscribeQuery>(std::move(r));
}

struct OkCase {
    const char* query;
    SubscribeQuery expected;
};

SubscribeQuery with_cursor(std::int64_t c) {
    SubscribeQuery q;
    q.cursor = c;
    return q;
}
SubscribeQuery with_compress(std::optional<bool> c) {
    SubscribeQuery q;
    q.compress = c;
    return q;
}
SubscribeQuery with_hello(std::optional<bool> h) {
    SubscribeQuery q;
    q.require_hello = h;
    return q;
}
SubscribeQuery with_lists(std::vector<std::string> cols, std::vector<std::string> dids) {
    SubscribeQuery q;
    q.wanted_collections = std::move(cols);
    q.wanted_dids = std::move(dids);
    return q;
}

TEST(SubscribeQueryParse, AcceptedQueries) {
    const SubscribeQuery none{};
    SubscribeQuery all = with_lists({"app.x"}, {"did:a"});
    all.cursor = 5;
    all.compress = true;
    all.require_hello = false;

    const OkCase cases[] = {
        // Nothing given: both lists empty, every option none.
        {"", none},
        {"&", none},
        {"&&&", none},
        // Lists keep every value, in order, unchanged (splitting comes later).
        {"wantedCollections=a.b", with_lists({"a.b"}, {})},
        {"wantedCollections=a.b,%20c.d&wantedCollections=e.f,,%20%20",
         with_lists({"a.b, c.d", "e.f,,  "}, {})},
        {"wantedCollections=", with_lists({""}, {})},
        {"wantedCollections", with_lists({""}, {})},
        {"wantedDids=did:b&wantedDids=did:a", with_lists({}, {"did:b", "did:a"})},
        {"wantedCollections=x&wantedDids=d&wantedCollections=y", with_lists({"x", "y"}, {"d"})},
        {"&&wantedDids=d&&", with_lists({}, {"d"})},
        {"wantedDids=a=b", with_lists({}, {"a=b"})},  // split at the first '=' only
        {"wantedDids==", with_lists({}, {"="})},
        {"wantedCollections=%20%E3%80%80app.x", with_lists({" \xE3\x80\x80" "app.x"}, {})},
        // Keys are case-sensitive and compared after decoding.
        {"wantedcollections=a", none},
        {"WANTEDDIDS=a&Compress=bad&CURSOR=x", none},
        {"wanted%43ollections=a", with_lists({"a"}, {})},
        {"wanted%43ollections=a&wantedCollections=b", with_lists({"a", "b"}, {})},
        {"%77%61%6E%74%65%64%44%69%64%73=d", with_lists({}, {"d"})},
        {"wantedCollections%3Dx=y", none},  // the key is "wantedCollections=x"
        {"wanted+Dids=d", none},            // the key is "wanted Dids"
        // Unknown keys are ignored, however often and whatever their value.
        {"foo=1&foo=2&foo=bad", none},
        {"foo&foo&=x&=&=", none},
        {"foo=%FF%FE&cursor=1", with_cursor(1)},
        // cursor: optional sign and decimal digits.
        {"cursor=-5", with_cursor(-5)},
        {"cursor=%2B7", with_cursor(7)},  // a literal '+' would be a space
        {"cursor=0", with_cursor(0)},
        {"cursor=-0", with_cursor(0)},
        {"cursor=007", with_cursor(7)},
        {"cursor=1700000000000000", with_cursor(1700000000000000)},
        {"cursor=9223372036854775807", with_cursor(std::numeric_limits<std::int64_t>::max())},
        {"cursor=%2B09223372036854775807", with_cursor(std::numeric_limits<std::int64_t>::max())},
        {"cursor=-9223372036854775808", with_cursor(std::numeric_limits<std::int64_t>::min())},
        {"cursor=", none},
        {"cursor", none},
        // compress / requireHello: exactly "true" or "false"; empty is none.
        {"compress=true", with_compress(true)},
        {"compress=false", with_compress(false)},
        {"compress=tru%65", with_compress(true)},
        {"%63ompress=true", with_compress(true)},
        {"compress=", none},
        {"compress", none},
        {"requireHello=true", with_hello(true)},
        {"requireHello=false", with_hello(false)},
        {"requireHello=", none},
        // Everything together, with noise between.
        {"cursor=5&foo&compress=true&&requireHello=false&wantedDids=did:a&wantedCollections=app.x",
         all},
        {"wantedCollections=app.x&x=y&wantedDids=did:a&requireHello=false&compress=true&cursor=5",
         all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(parse_ok(c.query), c.expected);
    }
}

struct ErrCase {
    const char* query;
    const char* error;
};

TEST(SubscribeQueryParse, RefusedQueries) {
    const ErrCase cases[] = {
        // cursor that is not a signed decimal number
        {"cursor=12a", kInvalidDigit},
        {"cursor=a12", kInvalidDigit},
        {"cursor=+", kInvalidDigit},
        {"cursor=-", kInvalidDigit},
        {"cursor=%205", kInvalidDigit},
        {"cursor=+5", kInvalidDigit},  // '+' decodes to a space
        {"cursor=5%20", kInvalidDigit},
        {"cursor=+-5", kInvalidDigit},
        {"cursor=%2B%2B5", kInvalidDigit},
        {"cursor=--5", kInvalidDigit},
        {"cursor=1.5", kInvalidDigit},
        {"cursor=1e3", kInvalidDigit},
        {"cursor=0x10", kInvalidDigit},
        {"cursor=%EF%BC%95", kInvalidDigit},  // a full-width digit five
        {"cursor=%FF", kInvalidDigit},
        {"cursor=5%00", kInvalidDigit},
        // cursor out of the signed 64-bit range
        {"cursor=9223372036854775808", kTooLarge},
        {"cursor=%2B9223372036854775808", kTooLarge},
        {"cursor=18446744073709551616", kTooLarge},
        {"cursor=99999999999999999999999999999999", kTooLarge},
        {"cursor=-9223372036854775809", kTooSmall},
        {"cursor=-99999999999999999999999999999999", kTooSmall},
        // Read left to right: whichever comes first, bad digit or overflow.
        {"cursor=99999999999999999999a", kTooLarge},
        {"cursor=-99999999999999999999a", kTooSmall},
        {"cursor=9a9999999999999999999", kInvalidDigit},
        // Booleans are the exact lower-case words.
        {"compress=TRUE", kNotBool},
        {"compress=True", kNotBool},
        {"compress=1", kNotBool},
        {"compress=yes", kNotBool},
        {"compress=%20true", kNotBool},
        {"compress=true+", kNotBool},
        {"compress=true%00", kNotBool},
        {"compre%73s=FALSE", kNotBool},
        {"requireHello=no", kNotBool},
        {"requireHello=0", kNotBool},
        // A single-valued option given more than once, before its values are looked at.
        {"compress=true&compress=true", kUnsupported},
        {"compress=true&compress=false", kUnsupported},
        {"compress&compress", kUnsupported},
        {"compress=&compress=", kUnsupported},
        {"compress=bad&compress=worse", kUnsupported},
        {"cursor=1&cursor=2", kUnsupported},
        {"cursor=&cursor=", kUnsupported},
        {"cursor=bad&cursor=1", kUnsupported},
        {"cursor=1&%63ursor=1", kUnsupported},
        {"requireHello=true&requireHello=true", kUnsupported},
        // Several bad keys: the one that occurs first is reported.
        {"compress=bad&cursor=x", kNotBool},
        {"cursor=x&compress=bad", kInvalidDigit},
        {"cursor=1&compress=bad&cursor=2", kUnsupported},
        {"compress=bad&cursor=1&cursor=2", kNotBool},
        {"requireHello=1&requireHello=2&compress=bad", kUnsupported},
        {"wantedDids=a&foo=b&cursor=9223372036854775808&compress=x", kTooLarge},
        {"requireHello=maybe&cursor=-9223372036854775809", kNotBool},
        {"cursor=-9223372036854775809&requireHello=maybe", kTooSmall},
        // Bad values under keys that do not count are never looked at.
        {"foo=bad&compress=x", kNotBool},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto r = parse_subscribe_query(c.query);
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << "accepted";
        EXPECT_EQ(std::get<std::string>(r), c.error);
    }
}

// Decoding of one component, seen through the value of a list key (which
// keeps its values unchanged) and, for keys, through key recognition.
struct DecodeCase {
    std::string encoded;
    std::string decoded;
};

constexpr const char* kFffd = "\xEF\xBF\xBD";

TEST(SubscribeQueryParse, PercentAndPlusDecoding) {
    const DecodeCase cases[] = {
        {"a+b", "a b"},
        {"+++", "   "},
        {"a%2Bb", "a+b"},
        {"%41%62", "Ab"},
        {"%4a%4A", "JJ"},
        {"%26", "&"},
        {"%3D", "="},
        {"%25", "%"},
        {"%2525", "%25"},  // decoded once only
        {"%00", std::string(1, '\0')},
        {"%", "%"},
        {"%4", "%4"},
        {"100%", "100%"},
        {"%zz", "%zz"},
        {"%g1", "%g1"},
        {"%1g", "%1g"},
        {"%%41", "%A"},
        {"%+41", "% 41"},
        {"%E3%80%80x", "\xE3\x80\x80x"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},  // raw UTF-8 passes through
        {"app.*", "app.*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(parse_ok("wantedDids=" + c.encoded).wanted_dids,
                  std::vector<std::string>{c.decoded});
    }
}

TEST(SubscribeQueryParse, InvalidUtf8BecomesReplacementCharacter) {
    const std::string r = kFffd;
    const DecodeCase cases[] = {
        // Well-formed sequences at the edges of each range are kept.
        {"%C2%80", "\xC2\x80"},
        {"%DF%BF", "\xDF\xBF"},
        {"%E0%A0%80", "\xE0\xA0\x80"},
        {"%ED%9F%BF", "\xED\x9F\xBF"},
        {"%EE%80%80", "\xEE\x80\x80"},
        {"%EF%BF%BD", r},
        {"%F0%90%80%80", "\xF0\x90\x80\x80"},
        {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
        {"%F4%8F%BF%BF", "\xF4\x8F\xBF\xBF"},
        // Bytes that never start a character: one replacement each.
        {"%FF", r},
        {"%FE%FF", r + r},
        {"%80", r},
        {"%80%BF", r + r},
        {"%C0%80", r + r},  // overlong lead bytes
        {"%C1%BF", r + r},
        {"%F5%80%80%80", r + r + r + r},
        {"%F8", r},
        // Truncated sequences: one replacement for the whole valid prefix.
        {"%C3", r},
        {"%C3x", r + "x"},
        {"%C3%28", r + "("},
        {"%E2%82", r},
        {"%E2%82x", r + "x"},
        {"%E2%82%E2%82%AC", r + "\xE2\x82\xAC"},
        {"%F0%9F%98", r},
        {"%F0%9F%98x", r + "x"},
        {"%F0%9F", r},
        {"%F0", r},
        // A second byte out of the lead's range ends the subpart at the lead.
        {"%E0%80%80", r + r + r},   // overlong
        {"%ED%A0%80", r + r + r},   // surrogate
        {"%F0%80%80%80", r + r + r + r},
        {"%F4%90%80%80", r + r + r + r},  // above U+10FFFF
        // The worked example of maximal subparts.
        {"a%F1%80%80%E1%80%C2b%80c%80%BFd", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
        // Raw bytes in the query string are treated the same way.
        {"\xFF", r},
        {"x\xE2\x82", "x" + r},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(parse_ok("wantedCollections=" + c.encoded).wanted_collections,
                  std::vector<std::string>{c.decoded});
    }
}

TEST(SubscribeQueryParse, KeysAreDecodedBeforeComparison) {
    // An invalid byte inside a key turns it into some other, unknown key.
    EXPECT_EQ(parse_ok("wanted%FFCollections=a"), SubscribeQuery{});
    EXPECT_EQ(parse_ok("compress%C3=bad"), SubscribeQuery{});
    // A key made only of replaced bytes is unknown, so even a repeat is harmless.
    EXPECT_EQ(parse_ok("%EF%BF%BD=1&%FF=2&%FF=3"), SubscribeQuery{});
}

TEST(SubscribeQueryParse, NoLimitOnSizeOrCount) {
    std::string query;
    std::string long_value(100000, 'c');
    query += "wantedCollections=" + long_value;
    for (int i = 0; i < 5000; ++i) query += "&wantedDids=did:" + std::to_string(i);
    for (int i = 0; i < 5000; ++i) query += "&other" + std::to_string(i) + "=" + std::to_string(i);
    query += "&cursor=42";
    const SubscribeQuery q = parse_ok(query);
    ASSERT_EQ(q.wanted_collections.size(), 1u);
    EXPECT_EQ(q.wanted_collections[0], long_value);
    ASSERT_EQ(q.wanted_dids.size(), 5000u);
    EXPECT_EQ(q.wanted_dids.front(), "did:0");
    EXPECT_EQ(q.wanted_dids.back(), "did:4999");
    EXPECT_EQ(q.cursor, 42);
}

}  // namespace
}  // namespace qc
