#pragma once
// The options a subscriber gives in the query string of its /subscribe
// request. The query is read once, at the handshake; a malformed one refuses
// the subscriber with the error text returned here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qc {

struct SubscribeQuery {
    std::vector<std::string> wanted_collections;  // key wantedCollections, every value in order
    std::vector<std::string> wanted_dids;         // key wantedDids, every value in order
    std::optional<std::int64_t> cursor;           // validated, then ignored
    std::optional<bool> compress;                 // true asks for compressed messages
    std::optional<bool> require_hello;            // key requireHello: validated, then ignored
    bool operator==(const SubscribeQuery&) const = default;
};

// Parses the query string (the part of the request target after the first
// '?', possibly empty) with the application/x-www-form-urlencoded rules.
// Keys are compared after decoding; unknown keys are ignored. On failure the
// result is the text that follows "Failed to deserialize query string: " in
// the 400 answer: "unsupported value", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in
// target type" or "provided string was not `true` or `false`". When several
// keys are malformed, the one that occurs first in the query is reported.
std::variant<SubscribeQuery, std::string> parse_subscribe_query(std::string_view query);

}  // namespace qc
