// Decoding and encoding of translator events: exact error texts and
// positions, the documented examples byte for byte, the output text rules,
// and a round trip over generated events.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "event_decode.hpp"
#include "event_encode.hpp"
#include "json_reader.hpp"

namespace {

// Start of an event with did, time_us and kind, and no closing brace. It is 38 bytes, so bytes
// appended by the helpers start at column 39. For example, ev("}x") puts the stray x at column 40.
const std::string kHead = R"({"did":"a","time_us":0,"kind":"commit")";
// Appends a commit whose last member is record, up to its colon. The prefix is 117 bytes, so a
// record value starts at column 118. That is why rec("+1") fails at 118 and rec("01") fails at
// 119, on the digit after the zero.
const std::string kRecordHead =
    kHead + R"(,"commit":{"rev":"r","operation":"create","collection":"c","rkey":"k","record":)";

// A commit event without payload, followed by `rest` (which closes it).
std::string ev(const std::string& rest) { return kHead + rest; }
// A commit event whose `record` is `v`.
std::string rec(const std::string& v) { return kRecordHead + v + "}}"; }
// A commit event with an unknown member "x" holding `v`.
std::string unk(const std::string& v) { return kHead + ",\"x\":" + v + "}"; }
// Under rec, the event object and the commit object already take two levels. nested(126) therefore
// opens the 128th level with its last bracket, at column 117 + 126 = 243, where the table expects
// the recursion error.
std::string nested(int n) { return std::string(n, '[') + std::string(n, ']'); }

// On success it returns a marked string holding the event's encoding. A document that should fail
// but is accepted then shows what it decoded to, rather than an empty error.
std::string decode_error(const std::string& doc) {
    qc::Event ev;
    std::string err;
    if (qc::decode_event(doc, ev, err)) return "<accepted: " + qc::encode_event(ev) + ">";
    return err;
}

// A rejection returns a marked string with the error text, so an accept case that fails prints why
// it failed instead of a bare mismatch.
std::string roundtrip(const std::string& doc) {
    qc::Event ev;
    std::string err;
    if (!qc::decode_event(doc, ev, err)) return "<rejected: " + err + ">";
    return qc::encode_event(ev);
}

struct ErrorCase {
    std::string doc;
    std::string message;
};

TEST(DecodeEvent, RejectsWithExactMessageAndPosition) {
    // Values under the unknown member "x" are only skipped, so some errors are worded differently
    // from the same bytes under record: unk("[1,]") says expected value where rec("[1,]") says
    // trailing comma. For time_us, -0 reads as a double so its sign survives. 9223372036854775808
    // still fits 64 unsigned bits and stays an integer, hence "invalid value". One past the
    // unsigned range, or one below the signed minimum, becomes a double, hence "invalid type".
    const std::vector<ErrorCase> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"did\"", "EOF while parsing an object at line 1 column 6"},
        {"{\"did\":", "EOF while parsing a value at line 1 column 7"},
        {"{\"did\":\"ab", "EOF while parsing a string at line 1 column 10"},
        {"{\"did\" \"a\"}", "expected `:` at line 1 column 8"},
        {"{\"did\":\"a\" \"time_us\":0}", "expected `,` or `}` at line 1 column 12"},
        {"{\"did\":\"a\",}", "trailing comma at line 1 column 12"},
        {"{\"did\":\"a\",", "EOF while parsing a value at line 1 column 11"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"did\":\"a\",5:1}", "key must be a string at line 1 column 12"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[\"a\" 1]", "expected `,` or `]` at line 1 column 6"},
        {"[\"a\",", "EOF while parsing a value at line 1 column 5"},
        {"[\"a\",1,\"commit\",null,null,null,]", "trailing comma at line 1 column 32"},
        {"[\"a\",1,\"commit\",null,null,null,7]", "trailing characters at line 1 column 32"},
        {"[\"a\",1,\"commit\",null,null,null", "EOF while parsing a list at line 1 column 30"},
        {ev("} {}"), "trailing characters at line 1 column 41"},
        {ev("}x"), "trailing characters at line 1 column 40"},
        {rec("[1,]"), "trailing comma at line 1 column 121"},
        {rec("{\"a\":1,}"), "trailing comma at line 1 column 125"},
        {rec("[1 2]"), "expected `,` or `]` at line 1 column 121"},
        {rec("{\"a\":1 \"b\":2}"), "expected `,` or `}` at line 1 column 125"},
        {rec("{\"a\" 1}"), "expected `:` at line 1 column 123"},
        {rec("{\"a\":1"), "EOF while parsing an object at line 1 column 125"},
        {rec("[1"), "expected `,` or `]` at line 1 column 120"},
        {rec("tru"), "expected ident at line 1 column 121"},
        {rec("trux"), "expected ident at line 1 column 121"},
        {rec("nul"), "expected ident at line 1 column 121"},
        {rec("\"a\\x\""), "invalid escape at line 1 column 121"},
        {rec("\"a\\u12G4\""), "invalid escape at line 1 column 125"},
        {rec("\"a\\u12"), "invalid escape at line 1 column 125"},
        {rec("\"a\tb\""), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 120"},
        {rec("\"a\377b\""), "invalid unicode code point at line 1 column 122"},
        {rec("\"\355\240\200\""), "invalid unicode code point at line 1 column 122"},
        {rec("\"\300\257\""), "invalid unicode code point at line 1 column 121"},
        {rec("\"\\ud800\""), "unexpected end of hex escape at line 1 column 125"},
        {rec("\"\\ud800\\n\""), "unexpected end of hex escape at line 1 column 126"},
        {rec("\"\\ud800\\u0041\""), "lone leading surrogate in hex escape at line 1 column 130"},
        {rec("\"\\udc00\""), "lone leading surrogate in hex escape at line 1 column 124"},
        {rec("01"), "invalid number at line 1 column 119"},
        {rec("-"), "invalid number at line 1 column 119"},
        {rec("-x"), "invalid number at line 1 column 119"},
        {rec("1."), "invalid number at line 1 column 120"},
        {rec("1.e1"), "invalid number at line 1 column 120"},
        {rec("1e"), "invalid number at line 1 column 120"},
        {rec("1e+x"), "invalid number at line 1 column 121"},
        {rec("1e400"), "number out of range at line 1 column 122"},
        {rec("-1e400"), "number out of range at line 1 column 123"},
        {rec("1e99999999999"), "number out of range at line 1 column 129"},
        {rec("+1"), "expected value at line 1 column 118"},
        {rec(".5"), "expected value at line 1 column 118"},
        {rec(nested(126)), "recursion limit exceeded at line 1 column 243"},
        {unk("[1,]"), "expected value at line 1 column 47"},
        {unk("{\"a\":1,}"), "key must be a string at line 1 column 51"},
        {unk("\"a\tb\""), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 45"},
        {unk("\"\\q\""), "invalid escape at line 1 column 46"},
        {unk("1."), "invalid number at line 1 column 46"},
        {unk("-"), "invalid number at line 1 column 45"},
        {unk("[1}"), "expected `,` or `]` at line 1 column 46"},
        {"{\n\"did\":\n  \"a\",\n  \"time_us\": 1.5}", "invalid type: floating point `1.5`, expected i64 at line 4 column 16"},
        {"{}", "missing field `did` at line 1 column 2"},
        {"{\"kind\":\"commit\"}", "missing field `did` at line 1 column 17"},
        {"{\"did\":\"a\"}", "missing field `time_us` at line 1 column 11"},
        {"{\"did\":\"a\",\"time_us\":0}", "missing field `kind` at line 1 column 23"},
        {"{\"did\":\"a\",\"did\":\"b\"}", "duplicate field `did` at line 1 column 16"},
        {"{\"did\":\"a\",\"did\" }", "duplicate field `did` at line 1 column 18"},
        {"{\"did\":\"a\",\"commit\":null,\"commit\":null}", "duplicate field `commit` at line 1 column 33"},
        {"[]", "invalid length 0, expected struct Event with 6 elements at line 1 column 2"},
        {"[\"a\",1]", "invalid length 2, expected struct Event with 6 elements at line 1 column 7"},
        {ev(",\"commit\":[\"r\",\"create\",\"c\"]}"), "invalid length 3, expected struct Commit with 6 elements at line 1 column 66"},
        {ev(",\"account\":[1,\"d\",\"t\"]}"), "invalid length 3, expected struct Account with 5 elements at line 1 column 60"},
        {ev(",\"identity\":[1,\"d\"]}"), "invalid length 2, expected struct Identity with 4 elements at line 1 column 57"},
        {ev(",\"commit\":{\"rev\":\"r\",\"operation\":\"Create\",\"collection\":\"c\",\"rkey\":\"k\"}}"), "unknown variant `Create`, expected one of `create`, `update`, `delete` at line 1 column 79"},
        {ev(",\"commit\":{\"rev\":\"r\",\"collection\":\"c\",\"rkey\":\"k\"}}"), "missing field `operation` at line 1 column 87"},
        {ev(",\"commit\":{\"rev\":\"r\",\"operation\":\"create\",\"collection\":\"c\",\"rkey\":\"k\",\"rkey\":\"k\"}}"), "duplicate field `rkey` at line 1 column 114"},
        {"{\"did\":\"a\",\"time_us\":0,\"kind\":\"Commit\"}", "unknown variant `Commit`, expected one of `commit`, `identity`, `account` at line 1 column 38"},
        {"{\"did\":\"a\",\"time_us\":0,\"kind\":{\"bogus\":null}}", "unknown variant `bogus`, expected one of `commit`, `identity`, `account` at line 1 column 38"},
        {"{\"did\":\"a\",\"time_us\":0,\"kind\":{\"commit\":1}}", "invalid type: integer `1`, expected unit at line 1 column 41"},
        {"{\"did\":\"a\",\"time_us\":0,\"kind\":{\"commit\":null,\"x\":1}}", "expected value at line 1 column 44"},
        {"{\"did\":\"a\",\"time_us\":0,\"kind\":{\"commit\":null", "EOF while parsing an object at line 1 column 44"},
        {"{\"did\":\"a\",\"time_us\":0,\"kind\":{}}", "expected value at line 1 column 32"},
        {"{\"did\":\"a\",\"time_us\":0,\"kind\":{1:null}}", "invalid type: integer `1`, expected variant identifier at line 1 column 32"},
        {"{\"did\":\"a\",\"time_us\":0,\"kind\":5}", "expected value at line 1 column 31"},
        {"{\"did\":\"a\",\"time_us\":0,\"kind\":null}", "expected value at line 1 column 31"},
        {"{\"did\":\"a\",\"time_us\":1.0,\"kind\":\"commit\"}", "invalid type: floating point `1.0`, expected i64 at line 1 column 24"},
        {"{\"did\":\"a\",\"time_us\":1e3,\"kind\":\"commit\"}", "invalid type: floating point `1000.0`, expected i64 at line 1 column 24"},
        {"{\"did\":\"a\",\"time_us\":-0,\"kind\":\"commit\"}", "invalid type: floating point `-0.0`, expected i64 at line 1 column 23"},
        {"{\"did\":\"a\",\"time_us\":9223372036854775808,\"kind\":\"commit\"}", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 40"},
        {"{\"did\":\"a\",\"time_us\":18446744073709551616,\"kind\":\"commit\"}", "invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 41"},
        {"{\"did\":\"a\",\"time_us\":-9223372036854775809,\"kind\":\"commit\"}", "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 41"},
        {"{\"did\":\"a\",\"time_us\":\"x\",\"kind\":\"commit\"}", "invalid type: string \"x\", expected i64 at line 1 column 24"},
        {"{\"did\":\"a\",\"time_us\":true,\"kind\":\"commit\"}", "invalid type: boolean `true`, expected i64 at line 1 column 25"},
        {"{\"did\":\"a\",\"time_us\":null,\"kind\":\"commit\"}", "invalid type: null, expected i64 at line 1 column 25"},
        {"{\"did\":\"a\",\"time_us\":{},\"kind\":\"commit\"}", "invalid type: map, expected i64 at line 1 column 21"},
        {"{\"did\":\"a\",\"time_us\":[],\"kind\":\"commit\"}", "invalid type: sequence, expected i64 at line 1 column 21"},
        {"{\"did\":5}", "invalid type: integer `5`, expected a string at line 1 column 8"},
        {"{\"did\":false}", "invalid type: boolean `false`, expected a string at line 1 column 12"},
        {"{\"did\":null}", "invalid type: null, expected a string at line 1 column 11"},
        {"{\"did\":-1.5}", "invalid type: floating point `-1.5`, expected a string at line 1 column 11"},
        {"{\"did\":\"a\\\"b\\\\c\\nd\"}", "missing field `time_us` at line 1 column 20"},
        {ev(",\"account\":{\"seq\":1,\"did\":\"d\",\"time\":\"t\",\"active\":\"yes\"}}"), "invalid type: string \"yes\", expected a boolean at line 1 column 93"},
        {ev(",\"account\":{\"seq\":1,\"did\":\"d\",\"time\":\"t\",\"active\":null}}"), "invalid type: null, expected a boolean at line 1 column 92"},
        {ev(",\"commit\":5}"), "invalid type: integer `5`, expected struct Commit at line 1 column 49"},
        {ev(",\"account\":true}"), "invalid type: boolean `true`, expected struct Account at line 1 column 53"},
        {ev(",\"identity\":\"x\"}"), "invalid type: string \"x\", expected struct Identity at line 1 column 53"},
        {"5", "invalid type: integer `5`, expected struct Event at line 1 column 1"},
        {"\"x\"", "invalid type: string \"x\", expected struct Event at line 1 column 3"},
        {"null", "invalid type: null, expected struct Event at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
    };
    // EXPECT rather than ASSERT, so every mismatching row is reported in one run, each with its
    // document.
    for (const auto& c : cases) {
        EXPECT_EQ(decode_error(c.doc), c.message) << "document: " << c.doc;
    }
}

// The document fails only at column 27, its full length, after did has already been read. The
// check on ev.did shows that a failed decode does not leave that value in the caller's event.
TEST(DecodeEvent, FailureLeavesOutputUntouched) {
    qc::Event ev;
    ev.did = "keep";
    std::string err;
    EXPECT_FALSE(qc::decode_event(R"({"did":"other","time_us":1})", ev, err));
    EXPECT_EQ(ev.did, "keep");
    EXPECT_EQ(err, "missing field `kind` at line 1 column 27");
}

struct AcceptCase {
    std::string doc;
    std::string encoded;
};

TEST(DecodeEvent, AcceptedDocumentsAndTheirOutput) {
    const std::string plain = R"({"did":"a","time_us":0,"kind":"commit"})";
    const std::string commit_head =
        R"({"did":"a","time_us":0,"kind":"commit","commit":{"rev":"r","operation":"create","collection":"c","rkey":"k")";
    const std::vector<AcceptCase> cases = {
        // Members in any order decode the same as in declared order.
        {R"({"kind":"identity","identity":{"handle":"h","time":"t","did":"d","seq":3},"time_us":5,"did":"x"})",
         R"({"did":"x","time_us":5,"kind":"identity","identity":{"seq":3,"did":"d","time":"t","handle":"h"}})"},
        {R"({"identity":{"seq":3,"did":"d","time":"t","handle":"h"},"kind":"identity","did":"x","time_us":5})",
         R"({"did":"x","time_us":5,"kind":"identity","identity":{"seq":3,"did":"d","time":"t","handle":"h"}})"},
        // null payloads and optional members are absent.
        {R"({"did":"a","time_us":0,"kind":"commit","commit":null})", plain},
        {R"({"did":"a","time_us":0,"kind":"commit","commit":null,"account":null,"identity":null})", plain},
        {commit_head + R"(,"cid":null,"record":null}})", commit_head + "}}"},
        {R"({"did":"a","time_us":0,"kind":"account","account":{"seq":1,"did":"d","time":"t","active":true,"status":null}})",
         R"({"did":"a","time_us":0,"kind":"account","account":{"seq":1,"did":"d","time":"t","active":true}})"},
        // kind and payload are independent.
        {R"({"did":"a","time_us":0,"kind":"account"})", R"({"did":"a","time_us":0,"kind":"account"})"},
        {R"({"did":"a","time_us":0,"kind":"identity","account":{"seq":1,"did":"d","time":"t","active":false},"identity":{"seq":2,"did":"e","time":"u"}})",
         R"({"did":"a","time_us":0,"kind":"identity","account":{"seq":1,"did":"d","time":"t","active":false},"identity":{"seq":2,"did":"e","time":"u"}})"},
        // Integers at the ends of the signed range.
        {R"({"did":"a","time_us":-1,"kind":"commit"})", R"({"did":"a","time_us":-1,"kind":"commit"})"},
        {R"({"did":"a","time_us":-9223372036854775808,"kind":"commit"})",
         R"({"did":"a","time_us":-9223372036854775808,"kind":"commit"})"},
        {R"({"did":"a","time_us":9223372036854775807,"kind":"commit"})",
         R"({"did":"a","time_us":9223372036854775807,"kind":"commit"})"},
        // Enum values as a one-member object holding null.
        {R"({"did":"a","time_us":0,"kind":{"account":null}})", R"({"did":"a","time_us":0,"kind":"account"})"},
        {R"({"did":"a","time_us":0,"kind":{ "identity" : null }})", R"({"did":"a","time_us":0,"kind":"identity"})"},
        {R"({"did":"a","time_us":0,"kind":"commit","commit":{"rev":"r","operation":{"delete":null},"collection":"c","rkey":"k"}})",
         R"({"did":"a","time_us":0,"kind":"commit","commit":{"rev":"r","operation":"delete","collection":"c","rkey":"k"}})"},
        // Escaped member names match.
        {R"({"d\u0069d":"a","time_us":0,"kind":"c\u006fmmit"})", plain},
        // The array form, nested records included.
        {R"(["a",0,"commit",null,null,null])", plain},
        {R"(["a",7,"commit",["r","update","c","k","cid",{"z":1}],[1,"d","t",true,"s"],[2,"d","t",null]])",
         R"({"did":"a","time_us":7,"kind":"commit","commit":{"rev":"r","operation":"update","collection":"c","rkey":"k","cid":"cid","record":{"z":1}},"account":{"seq":1,"did":"d","time":"t","active":true,"status":"s"},"identity":{"seq":2,"did":"d","time":"t"}})"},
        // Unknown members of any shape are skipped.
        {R"({"x":{"a":[1,-2.5e3,"s\n\u00e9",true,false,null,{}],"b":[]},"did":"a","y":"\ud800","time_us":0,"kind":"commit","z":1e999})",
         plain},
        // record of every JSON type comes back unchanged.
        {commit_head + R"(,"record":42}})", commit_head + R"(,"record":42}})"},
        {commit_head + R"(,"record":-42}})", commit_head + R"(,"record":-42}})"},
        {commit_head + R"(,"record":"text"}})", commit_head + R"(,"record":"text"}})"},
        {commit_head + R"(,"record":true}})", commit_head + R"(,"record":true}})"},
        {commit_head + R"(,"record":[1,"a",null,[],{}]}})", commit_head + R"(,"record":[1,"a",null,[],{}]}})"},
        {commit_head + R"(,"record":2.5}})", commit_head + R"(,"record":2.5}})"},
        // Repeated keys: the last wins; members are written in key order.
        {commit_head + R"(,"record":{"b":1,"a":2,"b":3}}})", commit_head + R"(,"record":{"a":2,"b":3}}})"},
        {commit_head + R"(,"record":{"b":{"y":1,"x":2},"B":0,"a":[{"d":1,"c":2}]}}})",
         commit_head + R"(,"record":{"B":0,"a":[{"c":2,"d":1}],"b":{"x":2,"y":1}}}})"},
        // Numbers: integers stay integers, others are doubles written back
        // in shortest form with a fraction or an exponent.
        {commit_head + R"(,"record":[1e2,1E2,1.5e-7,-0,-0.0,0.0,1e-400,1e21,1e300,18446744073709551615,18446744073709551616,-9223372036854775809,0.1,1e-5,1e-6,123456789.125]}})",
         commit_head + R"(,"record":[100.0,100.0,1.5e-7,-0.0,-0.0,0.0,0.0,1e21,1e300,18446744073709551615,1.8446744073709552e19,-9.223372036854776e18,0.1,0.00001,1e-6,123456789.125]}})"},
        // Escapes decode on reading; output escapes only what it must.
        {commit_head + R"(,"record":"tab\there \u00e9 \ud83d\ude00 \/ \" \\ \b\f\n\r \u0001 \u001f \u007f"}})",
         commit_head + "," + R"("record":"tab\there )" + "\xc3\xa9 \xf0\x9f\x98\x80 / \\\" \\\\ \\b\\f\\n\\r \\u0001 \\u001f \x7f\"}}"},
        // Whitespace around tokens and after the document.
        {" \n\t\r{ \"did\" : \"a\" ,\n \"time_us\" : 0 , \"kind\" : \"commit\" } \n\t\r ", plain},
    };
    // The whole encoding is compared, so decoded values, member order and number and string
    // formatting are all checked at once.
    for (const auto& c : cases) {
        EXPECT_EQ(roundtrip(c.doc), c.encoded) << "document: " << c.doc;
    }
}

// The input has members out of order and an unknown "extra". The output puts members in declared
// order, sorts record's keys (createdAt before text) and drops extra.
TEST(DecodeEvent, DocumentedExamplesByteForByte) {
    // The translator's document and what subscribers receive for it.
    EXPECT_EQ(
        roundtrip(
            R"({"kind":"commit","time_us":1700000000000123,"did":"did:example:alice","extra":1,"commit":{"rkey":"r1","record":{"text":"hi","createdAt":"2024-01-01T00:00:00Z"},"operation":"create","collection":"com.example.note","rev":"rev-7","cid":"cid-1"}})"),
        R"({"did":"did:example:alice","time_us":1700000000000123,"kind":"commit","commit":{"rev":"rev-7","operation":"create","collection":"com.example.note","rkey":"r1","cid":"cid-1","record":{"createdAt":"2024-01-01T00:00:00Z","text":"hi"}}})");
    // Documents already in output form come back unchanged.
    const std::vector<std::string> unchanged = {
        R"({"did":"did:example:bob","time_us":1700000000000456,"kind":"account","account":{"seq":42,"did":"did:example:bob","time":"2024-01-01T00:00:01Z","active":false,"status":"deactivated"}})",
        R"({"did":"did:example:carol","time_us":1700000000000789,"kind":"identity","identity":{"seq":43,"did":"did:example:carol","time":"2024-01-01T00:00:02Z"}})",
        R"({"did":"did:example:alice","time_us":1700000000000999,"kind":"commit","commit":{"rev":"rev-8","operation":"delete","collection":"com.example.note","rkey":"r1"}})",
    };
    // Documents already in output form must be a fixed point: decoding and then encoding gives
    // back the same bytes.
    for (const auto& doc : unchanged) EXPECT_EQ(roundtrip(doc), doc);

    // Beyond the text, checks the decoded account fields and that the absent commit and identity
    // payloads stay empty.
    qc::Event ev;
    std::string err;
    ASSERT_TRUE(qc::decode_event(unchanged[0], ev, err)) << err;
    EXPECT_EQ(ev.kind, qc::EventKind::Account);
    ASSERT_TRUE(ev.account.has_value());
    EXPECT_EQ(ev.account->seq, 42);
    EXPECT_FALSE(ev.account->active);
    EXPECT_EQ(ev.account->status, std::optional<std::string>("deactivated"));
    EXPECT_FALSE(ev.commit.has_value());
    EXPECT_FALSE(ev.identity.has_value());
}

TEST(EncodeEvent, EscapesStrings) {
    struct Case {
        std::string raw;
        std::string json;
    };
    std::vector<Case> cases = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0\x01\x0b\x1f\x7f", 5), "\"\\u0000\\u0001\\u000b\\u001f\x7f\""},
        {"\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80\""},
        {"a\"b\"c", R"("a\"b\"c")"},
    };
    // Each case is checked three ways: by encode_json_string, as did inside an event, and by
    // reading the JSON text back to the raw bytes.
    for (const auto& c : cases) {
        std::string out;
        qc::encode_json_string(c.raw, out);
        EXPECT_EQ(out, c.json);
        // And through an event member.
        qc::Event ev;
        ev.did = c.raw;
        // A default Event encodes with time_us 0, kind commit and no payloads, so only did varies
        // in the expected text.
        EXPECT_EQ(qc::encode_event(ev), "{\"did\":" + c.json + ",\"time_us\":0,\"kind\":\"commit\"}");
        std::string back;
        std::string err;
        qc::JsonValue v;
        ASSERT_TRUE(qc::parse_json_value(c.json, v, err)) << err;
        EXPECT_EQ(v, qc::JsonValue(c.raw));
    }
}

TEST(EncodeEvent, DoublesInShortestFormThatReadsBack) {
    struct Case {
        double d;
        std::string text;
    };
    // Whole values below 1e16 keep ".0" (1e15 gives "1000000000000000.0"), and 1e16 switches to an
    // exponent. Small values stay plain down to 0.00001, and 1e-6 uses an exponent. The literal
    // 9007199254740993.0 already rounds to 2^53 in the source, hence "9007199254740992.0".
    const std::vector<Case> cases = {
        {1e2, "100.0"},
        {1e300, "1e300"},
        {1.5e-7, "1.5e-7"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.25e16, "1.25e16"},
        {123456789012345678.0, "1.2345678901234568e17"},
        {1e21, "1e21"},
        {1e22, "1e22"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-324, "5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {9007199254740993.0, "9007199254740992.0"},
        {1.0 / 3.0, "0.3333333333333333"},
    };
    // The text must read back as a double, which is why whole values need ".0". The signbit check
    // is needed because -0.0 == 0.0 compares true, so equality alone would miss a lost sign.
    for (const auto& c : cases) {
        std::string out;
        qc::encode_json_value(qc::JsonValue(c.d), out);
        EXPECT_EQ(out, c.text);
        qc::JsonValue back;
        std::string err;
        ASSERT_TRUE(qc::parse_json_value(out, back, err)) << err;
        ASSERT_TRUE(std::holds_alternative<double>(back.v)) << out;
        EXPECT_EQ(std::get<double>(back.v), c.d);
        EXPECT_EQ(std::signbit(std::get<double>(back.v)), std::signbit(c.d));
    }
}

TEST(ParseJsonValue, NumbersAreExact) {
    // Correct rounding, including halfway cases that naive
    // multiply-by-power-of-ten conversion gets wrong.
    const std::vector<std::pair<std::string, double>> cases = {
        {"2.2250738585072011e-308", 2.2250738585072011e-308},
        {"9007199254740993", 9007199254740993.0},
        {"0.1e1", 1.0},
        {"7.3177701707893310e+15", 7.3177701707893310e+15},
        {"1.00000000000000011102230246251565404236316680908203125", 1.0},  // halfway: to even
        {"1.00000000000000011102230246251565404236316680908203126", 1.0000000000000002},
        {"17976931348623157" + std::string(292, '0') + ".0", 1.7976931348623157e308},
        {"17976931348623158" + std::string(292, '0'), 1.7976931348623157e308},
        {"4.9e-324", 5e-324},
        {"2e-324", 0.0},
    };
    // "9007199254740993" has no fraction or exponent, so it reads as an unsigned integer. The
    // branch converts it to double, where it rounds to 2^53 like the literal beside it. "0.1e1"
    // has a fraction and an exponent, so it is a double even though it is whole.
    for (const auto& [text, want] : cases) {
        qc::JsonValue v;
        std::string err;
        ASSERT_TRUE(qc::parse_json_value(text, v, err)) << text << ": " << err;
        if (std::holds_alternative<std::uint64_t>(v.v)) {
            EXPECT_EQ(static_cast<double>(std::get<std::uint64_t>(v.v)), want) << text;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<double>(v.v)) << text;
        EXPECT_EQ(std::get<double>(v.v), want) << text;
    }
    // In "[1] x" the space is byte 4 and x is byte 5, where trailing characters are reported.
    qc::JsonValue v;
    std::string err;
    EXPECT_FALSE(qc::parse_json_value("[1] x", v, err));
    EXPECT_EQ(err, "trailing characters at line 1 column 5");
    // This value lies past the rounding boundary of the largest finite double, whereas the ...158
    // case above rounds down to it. Range errors come after the whole number is consumed: 17
    // digits plus 292 zeros put the error at column 309.
    EXPECT_FALSE(qc::parse_json_value("17976931348623159" + std::string(292, '0'), v, err));
    EXPECT_EQ(err, "number out of range at line 1 column 309");
    // 1.8e308 is above the largest double. It is 7 bytes long, so the error is at column 7.
    EXPECT_FALSE(qc::parse_json_value("1.8e308", v, err));
    EXPECT_EQ(err, "number out of range at line 1 column 7");
}

// ------------------------------------------------------------ round trip

class Generator {
public:
    // All randomness comes from one mt19937 seeded by the caller. With the same standard library a
    // seed repeats the same events; uniform_int_distribution's algorithm is not fixed by the
    // standard.
    explicit Generator(std::uint32_t seed) : rng_(seed) {}

    // Payloads are chosen independently of kind, as the decoder allows: commit in half the events,
    // account and identity in a third each.
    qc::Event event() {
        qc::Event ev;
        ev.did = text();
        ev.time_us = i64();
        // Maps 0–2 onto EventKind.
        ev.kind = static_cast<qc::EventKind>(pick(3));
        if (pick(2) == 0) {
            qc::Commit c;
            c.rev = text();
            // Maps 0–2 onto CommitOperation.
            c.operation = static_cast<qc::CommitOperation>(pick(3));
            c.collection = text();
            c.rkey = text();
            if (pick(2) == 0) c.cid = text();
            // Two times in three a record is generated, before the null filter below.
            if (pick(3) != 0) {
                // A null record is written as absent, so it never comes back.
                qc::JsonValue v = value(0);
                if (!std::holds_alternative<std::nullptr_t>(v.v)) c.record = std::move(v);
            }
            ev.commit = std::move(c);
        }
        if (pick(3) == 0) {
            qc::Account a;
            a.seq = i64();
            a.did = text();
            a.time = text();
            a.active = pick(2) == 0;
            if (pick(2) == 0) a.status = text();
            ev.account = std::move(a);
        }
        if (pick(3) == 0) {
            qc::Identity i;
            i.seq = i64();
            i.did = text();
            i.time = text();
            if (pick(2) == 0) i.handle = text();
            ev.identity = std::move(i);
        }
        return ev;
    }

private:
    // Uniform in [0, n-1]. Every caller passes n of at least 2.
    std::uint32_t pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }

    // Half the draws are the signed extremes that the accept table covers. Otherwise one 32-bit
    // output of mt19937, which is non-negative once widened.
    std::int64_t i64() {
        switch (pick(4)) {
            case 0: return std::numeric_limits<std::int64_t>::min();
            case 1: return std::numeric_limits<std::int64_t>::max();
            default: return static_cast<std::int64_t>(rng_());
        }
    }

    // Valid UTF-8 with every kind of character that needs care: controls,
    // quote, backslash, two- to four-byte sequences.
    std::string text() {
        std::string s;
        // Up to 11 code points. Zero gives the empty string.
        const std::uint32_t n = pick(12);
        for (std::uint32_t i = 0; i < n; ++i) {
            std::uint32_t cp;
            switch (pick(5)) {
                // Controls 0x00–0x1F, which the encoder must escape.
                case 0: cp = pick(0x20); break;
                // Index 0–5 into the six listed characters, never reaching the terminating NUL.
                case 1: cp = "\"\\/ aZ"[pick(6)]; break;
                // 0x20–0x7F, including 0x7F, which is written raw.
                case 2: cp = 0x20 + pick(0x60); break;
                // 0x80–0xD7FF, giving two- and three-byte forms and stopping before the
                // surrogates.
                case 3: cp = 0x80 + pick(0xD800 - 0x80); break;
                // 0xE000–0x10FFFF, skipping the surrogate range, which has no valid UTF-8 form,
                // and covering four-byte sequences.
                default: cp = 0xE000 + pick(0x110000 - 0xE000); break;
            }
            append_utf8(cp, s);
        }
        return s;
    }

    // Encodes one code point as UTF-8. For example, U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then
    // 0x80|(0xE9&0x3F) = 0xA9. Callers pass at most 0x10FFFF and no surrogates.
    static void append_utf8(std::uint32_t cp, std::string& s) {
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (cp >> 18));
            s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Reinterprets 64 random bits through memcpy, a well-defined copy. This covers subnormals,
    // -0.0 and the extremes. It redraws on infinity or NaN, which JSON cannot write.
    double finite_double() {
        for (;;) {
            std::uint64_t bits = (static_cast<std::uint64_t>(rng_()) << 32) | rng_();
            double d;
            std::memcpy(&d, &bits, sizeof d);
            if (std::isfinite(d)) return d;
        }
    }

    // From depth 4 on only leaves are drawn, so nesting below record stays shallow and far under
    // the 128-level limit.
    qc::JsonValue value(int depth) {
        const std::uint32_t leaf_kinds = 7;
        const std::uint32_t k = pick(depth >= 4 ? leaf_kinds : leaf_kinds + 2);
        switch (k) {
            case 0: return qc::JsonValue(nullptr);
            case 1: return qc::JsonValue(pick(2) == 0);
            // One 32-bit draw shifted left by 0–32 bits, giving values up to nearly 2^64, many
            // above the signed maximum.
            case 2: return qc::JsonValue(static_cast<std::uint64_t>(rng_()) << pick(33));
            // Always negative: from -1 down to -2^32, when all 32 bits are set and the shift is 0.
            case 3: return qc::JsonValue(-1 - static_cast<std::int64_t>(rng_() >> pick(32)));
            case 4: return qc::JsonValue(finite_double());
            // (0..2000) - 1000 is -1000..1000, and dividing by 8 gives -125..125 in steps of
            // 0.125, all exact in binary. Whole results such as 1.0 check that an integral double
            // comes back as a double.
            case 5: return qc::JsonValue(static_cast<double>(static_cast<int>(rng_() % 2001) - 1000) / 8);
            case 6: return qc::JsonValue(text());
            case 7: {
                qc::JsonValue::Array a;
                for (std::uint32_t n = pick(5); n > 0; --n) a.push_back(value(depth + 1));
                return qc::JsonValue(std::move(a));
            }
            // Keys are sorted and duplicates dropped. The encoder writes members in key order and
            // a decoded object keeps one member per key, so only a sorted, unique object can
            // compare equal after the round trip.
            default: {
                qc::JsonValue::Object o;
                for (std::uint32_t n = pick(5); n > 0; --n) o.emplace_back(text(), value(depth + 1));
                std::sort(o.begin(), o.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
                // std::unique keeps the first member of each run of equal keys. Which value
                // survives does not matter, as long as one does.
                o.erase(std::unique(o.begin(), o.end(),
                                    [](const auto& a, const auto& b) { return a.first == b.first; }),
                        o.end());
                return qc::JsonValue(std::move(o));
            }
        }
    }

    std::mt19937 rng_;
};

TEST(RoundTrip, GeneratedEventsSurviveEncodeDecode) {
    // A fixed seed, so a failing event number reproduces.
    Generator gen(20240601);
    for (int i = 0; i < 3000; ++i) {
        const qc::Event ev = gen.event();
        const std::string text = qc::encode_event(ev);
        qc::Event back;
        std::string err;
        // On failure, prints both the error and the encoded text.
        ASSERT_TRUE(qc::decode_event(text, back, err)) << err << "\n" << text;
        // Equality with the original shows the decoder recovers every field, doubles and strings
        // included.
        ASSERT_EQ(back, ev) << text;
        // Re-encoding the decoded event must give the same bytes.
        ASSERT_EQ(qc::encode_event(back), text);
        // Appending encodes after what the buffer already holds.
        std::string buf = "prefix";
        // The two-argument form appends after what the buffer already holds, without clearing it.
        qc::encode_event(ev, buf);
        ASSERT_EQ(buf, "prefix" + text);
    }
}

}  // namespace
