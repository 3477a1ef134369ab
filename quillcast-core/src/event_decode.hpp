#pragma once
// Decoding one translator document into an Event.
//
// The reader behind this is hand-written and part of the contract: the
// error texts and positions it produces (e.g. "missing field `did` at line 1
// column 57") are fixed, logged for operators and tested byte for byte. It
// reads the document in one pass straight into the Event: no intermediate
// tree for the known members, and unknown members are checked for syntax and
// skipped without being built.

#include <string>
#include <string_view>

#include "event.hpp"
#include "json_reader.hpp"

namespace qc {

// Decodes one frame payload. On failure returns false, leaves `out` as it
// was and sets `error` to the exact message with its position.
bool decode_event(std::string_view bytes, Event& out, std::string& error);

}  // namespace qc
