// The upgrade checks and the 101 answer on plain requests. The same refusals
// are checked again end to end against the built server with real clients.

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ws_handshake.hpp"

namespace {

namespace bhttp = boost::beast::http;
using qc::http::Request;
using qc::ws_server::check_upgrade;

struct Header {
    bhttp::field name;
    std::string value;
};

// The target is always /subscribe. The version uses Beast's encoding, where 11 is HTTP/1.1 and 10
// is HTTP/1.0.
Request make_request(bhttp::verb method, unsigned version, const std::vector<Header>& headers) {
    Request req{method, "/subscribe", version};
    for (const auto& h : headers) req.insert(h.name, h.value);
    return req;
}

// The four headers that pass every check. The cases below start from this list and change only
// what they test.
const std::vector<Header> kValid = {
    {bhttp::field::connection, "Upgrade"},
    {bhttp::field::upgrade, "websocket"},
    {bhttp::field::sec_websocket_version, "13"},
    {bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ=="},
};

// Removes every header with this name, then appends the given value, or nothing when value is
// empty. Nesting two calls changes two headers.
std::vector<Header> with(std::vector<Header> base, bhttp::field name, std::optional<std::string> value) {
    std::erase_if(base, [&](const Header& h) { return h.name == name; });
    if (value) base.push_back({name, *value});
    return base;
}

// check_upgrade's refusal bodies are compared as exact text.
constexpr std::string_view kMethod = "Request method must be `GET`";
constexpr std::string_view kConnection = "Connection header did not include 'upgrade'";
constexpr std::string_view kUpgrade = "`Upgrade` header did not include 'websocket'";
constexpr std::string_view kVersion = "`Sec-WebSocket-Version` header did not include '13'";
constexpr std::string_view kKey = "`Sec-WebSocket-Key` header missing";
constexpr std::string_view kHttp10 =
    "WebSocket request couldn't be upgraded since no upgrade state was present";

struct Case {
    const char* name;
    Request req;
    std::optional<bhttp::status> status;  // nothing: the request may be upgraded
    std::string_view body;
};

// The cases that carry two faults show which check wins. The method comes before everything else,
// the version before the key, and the key before the HTTP/1.0 refusal. The Connection token is
// found case-insensitively inside a list. Upgrade and the version must each be the single exact
// value, although Upgrade's case may differ.
TEST(UpgradeChecks, EachCheckInOrder) {
    using bhttp::field;
    using bhttp::status;
    using bhttp::verb;
    const std::vector<Case> cases = {
        {"valid", make_request(verb::get, 11, kValid), std::nullopt, ""},
        {"connection token among others, any case",
         make_request(verb::get, 11, with(kValid, field::connection, "keep-alive, UPGRADE")), std::nullopt, ""},
        {"upgrade value in another case", make_request(verb::get, 11, with(kValid, field::upgrade, "WebSocket")),
         std::nullopt, ""},
        {"an empty key is still a key", make_request(verb::get, 11, with(kValid, field::sec_websocket_key, "")),
         std::nullopt, ""},

        {"POST", make_request(verb::post, 11, kValid), status::method_not_allowed, kMethod},
        {"HEAD fails the method check", make_request(verb::head, 11, kValid), status::method_not_allowed, kMethod},
        {"method checked before everything",
         make_request(verb::put, 10, {}), status::method_not_allowed, kMethod},

        {"plain GET without any upgrade header", make_request(verb::get, 11, {}), status::bad_request, kConnection},
        {"connection without upgrade", make_request(verb::get, 11, with(kValid, field::connection, "keep-alive")),
         status::bad_request, kConnection},
        {"connection missing", make_request(verb::get, 11, with(kValid, field::connection, std::nullopt)),
         status::bad_request, kConnection},

        {"upgrade missing", make_request(verb::get, 11, with(kValid, field::upgrade, std::nullopt)),
         status::bad_request, kUpgrade},
        {"upgrade is a list, not exactly websocket",
         make_request(verb::get, 11, with(kValid, field::upgrade, "websocket, h2c")), status::bad_request, kUpgrade},
        {"upgrade to something else", make_request(verb::get, 11, with(kValid, field::upgrade, "h2c")),
         status::bad_request, kUpgrade},

        {"version 8", make_request(verb::get, 11, with(kValid, field::sec_websocket_version, "8")),
         status::bad_request, kVersion},
        {"a version list is not exactly 13",
         make_request(verb::get, 11, with(kValid, field::sec_websocket_version, "13, 8")), status::bad_request,
         kVersion},
        {"version missing", make_request(verb::get, 11, with(kValid, field::sec_websocket_version, std::nullopt)),
         status::bad_request, kVersion},

        {"key missing", make_request(verb::get, 11, with(kValid, field::sec_websocket_key, std::nullopt)),
         status::bad_request, kKey},
        {"key missing and wrong version: version first",
         make_request(verb::get, 11,
                      with(with(kValid, field::sec_websocket_key, std::nullopt), field::sec_websocket_version, "7")),
         status::bad_request, kVersion},

        {"HTTP/1.0", make_request(verb::get, 10, kValid), status::upgrade_required, kHttp10},
        {"HTTP/1.0 without a key: the key check comes first",
         make_request(verb::get, 10, with(kValid, field::sec_websocket_key, std::nullopt)), status::bad_request,
         kKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // check_upgrade returns nothing when the request may be upgraded, otherwise a status
        // together with a body text.
        auto refusal = check_upgrade(c.req);
        // For an accepted request only the absence of a refusal is checked.
        if (!c.status) {
            EXPECT_FALSE(refusal.has_value());
            continue;
        }
        ASSERT_TRUE(refusal.has_value());
        EXPECT_EQ(refusal->status, *c.status);
        EXPECT_EQ(refusal->body, c.body);
    }
}

TEST(AcceptValue, KnownPairs) {
    // The first pair is the worked example of RFC 6455, section 1.3; the
    // others were computed independently with Python's hashlib and base64.
    struct Pair {
        std::string key, accept;
    };
    const std::vector<Pair> pairs = {
        {"dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
        {"", "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w="},
        {"x3JJHMbDL1EzLkh9GBhXDw==", "HSmrc0sMlYUkAGmm5OPpG2HaGWk="},
        // Longer than any key a browser sends: accepted all the same.
        {std::string(100, 'k'), "rWzVOVhJgr+k5nChyKqRW0+OIwk="},
    };
    // websocket_accept must give the listed value for each key, including the empty key and a
    // 100-byte one.
    for (const auto& p : pairs) {
        SCOPED_TRACE(p.key);
        EXPECT_EQ(qc::ws_server::websocket_accept(p.key), p.accept);
    }
}

TEST(SwitchingProtocols, ExactlyThreeHeadersAndNoBody) {
    const auto res = qc::ws_server::switching_protocols("dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_EQ(res.result(), bhttp::status::switching_protocols);
    // 11 is HTTP/1.1 in Beast's encoding.
    EXPECT_EQ(res.version(), 11u);
    EXPECT_TRUE(res.body().empty());
    std::vector<std::pair<std::string, std::string>> headers;
    // The header fields are collected in iteration order, so the check below fixes their order,
    // names, spelling and values, and fails if any further field is present.
    for (const auto& f : res) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Connection", "upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
    };
    EXPECT_EQ(headers, expected);
}

}  // namespace
