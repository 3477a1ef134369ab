/*
 * Implements the server half of the WebSocket opening handshake on Beast requests. `check_upgrade`
 * screens the request, and `switching_protocols` builds the 101 whose accept value
 * `websocket_accept` derives from the client key. In `handle_subscribe`, `check_upgrade` runs
 * first, and that is what guarantees the key header exists before `switching_protocols` reads it.
 */
#include "ws_handshake.hpp"

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

namespace qc::ws_server {

namespace bhttp = boost::beast::http;

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Lowers only A..Z; every other byte, including non-ASCII UTF-8 bytes, is left unchanged, so no
// locale is involved.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Only the haystack is lowered, so the needle must already be lower case. The needle may appear
// anywhere in the value, so `keep-alive, Upgrade` passes.
bool contains_ignoring_ascii_case(std::string_view haystack, std::string_view lower_needle) {
    if (lower_needle.size() > haystack.size()) return false;
    for (std::size_t i = 0; i + lower_needle.size() <= haystack.size(); ++i) {
        std::size_t j = 0;
        while (j < lower_needle.size() && ascii_lower(haystack[i + j]) == lower_needle[j]) ++j;
        if (j == lower_needle.size()) return true;
    }
    return false;
}

}  // namespace

std::optional<Refusal> check_upgrade(const http::Request& req) {
    // The checks run in a fixed order, and the first one that fails picks the status.
    if (req.method() != bhttp::verb::get) return Refusal{bhttp::status::method_not_allowed, "Request method must be `GET`"};

    auto connection = req.find(bhttp::field::connection);
    if (connection == req.end() || !contains_ignoring_ascii_case(connection->value(), "upgrade"))
        return Refusal{bhttp::status::bad_request, "Connection header did not include 'upgrade'"};

    auto upgrade = req.find(bhttp::field::upgrade);
    if (upgrade == req.end() || !equals_ignoring_ascii_case(upgrade->value(), "websocket"))
        return Refusal{bhttp::status::bad_request, "`Upgrade` header did not include 'websocket'"};

    auto version = req.find(bhttp::field::sec_websocket_version);
    // The comparison is an exact byte comparison, so `13 ` or any version list fails.
    if (version == req.end() || version->value() != "13")
        return Refusal{bhttp::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'"};

    // Only the header's presence is checked; its value is not.
    if (req.find(bhttp::field::sec_websocket_key) == req.end())
        return Refusal{bhttp::status::bad_request, "`Sec-WebSocket-Key` header missing"};

    // Only an HTTP/1.1 connection can be taken over after a 101; an HTTP/1.0
    // client has no upgrade mechanism to hand the connection over with.
    if (req.version() != 11)
        return Refusal{bhttp::status::upgrade_required,
                       "WebSocket request couldn't be upgraded since no upgrade state was present"};

    return std::nullopt;
}

std::string websocket_accept(std::string_view key) {
    namespace detail = boost::beast::detail;
    detail::sha1_context ctx;
    detail::init(ctx);
    // The key is hashed exactly as sent, followed by the GUID.
    detail::update(ctx, key.data(), key.size());
    detail::update(ctx, kGuid.data(), kGuid.size());
    unsigned char digest[detail::sha1_context::digest_size];
    detail::finish(ctx, digest);

    // SHA-1 gives 20 bytes, which base64 turns into 28 characters with one `=`. `encode` returns
    // the count actually written, and the string is resized to it.
    std::string out(detail::base64::encoded_size(sizeof digest), '\0');
    out.resize(detail::base64::encode(out.data(), digest, sizeof digest));
    return out;
}

http::Response switching_protocols(std::string_view key) {
    // 11 is Beast's encoding of HTTP/1.1.
    http::Response res{bhttp::status::switching_protocols, 11};
    res.set(bhttp::field::connection, "upgrade");
    res.set(bhttp::field::upgrade, "websocket");
    res.set(bhttp::field::sec_websocket_accept, websocket_accept(key));
    return res;
}

}  // namespace qc::ws_server
