#pragma once
// The server side of the WebSocket opening handshake (RFC 6455): the checks an
// upgrade request must pass, in the order in which they are made, and the
// accept value of the 101 answer. Kept apart from the listener so that each
// refusal can be tested on a plain request.

#include <boost/beast/http/status.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http_server.hpp"

namespace qc::ws_server {

// Why an upgrade request was refused: the status and the plain-text body.
struct Refusal {
    boost::beast::http::status status;
    std::string_view body;
};

// Runs the six upgrade checks in order and returns the first failure, or
// nothing when the request may be upgraded:
//   1. the method is GET (a HEAD fails here too)                  405
//   2. `connection`, lower-cased, contains "upgrade"              400
//   3. `upgrade` equals "websocket", ASCII case ignored           400
//   4. `sec-websocket-version` is "13"                            400
//   5. `sec-websocket-key` is present                             400
//   6. the request is HTTP/1.1, the only version that can upgrade 426
// A missing header fails its check.
std::optional<Refusal> check_upgrade(const http::Request& req);

// base64(SHA-1(key + the RFC 6455 GUID)): the value of sec-websocket-accept.
// Any key length is accepted; the checks above only ask for its presence.
std::string websocket_accept(std::string_view key);

// The 101 answer that completes the handshake: exactly `connection: upgrade`,
// `upgrade: websocket` and `sec-websocket-accept`, no body, no other header.
// Neither a subprotocol nor an extension is ever agreed, whatever the client
// offered.
http::Response switching_protocols(std::string_view key);

}  // namespace qc::ws_server
