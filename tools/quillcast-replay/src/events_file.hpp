#pragma once
// Events read from a JSON-lines file: one document per line, blank lines
// skipped. Each line must be valid JSON, but it need not be a valid event:
// the lines are sent byte for byte, which lets tests feed the server
// documents it has to reject.

#include <string>
#include <variant>
#include <vector>

#include "error.hpp"

namespace qc::replay {

// Reads and checks the whole file before anything is served, so that a bad
// line is reported at once rather than after a long run. Errors:
//   "cannot read PATH: <os error text>"
//   "PATH:LINE: not JSON: <reader error>"
//   "PATH: no events (every line is blank)"
std::variant<std::vector<std::string>, Error> load_events_file(const std::string& path);

}  // namespace qc::replay
