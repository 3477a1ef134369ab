#pragma once
// The two line formats of the logger. Pure functions of the record and the
// time, so every byte of a line can be checked without a clock.

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "logging.hpp"

namespace qc::log {


// "2026-12-15T23:58:46.123456Z"; years from 10000 on carry a leading "+";
// a time before year 0 gives "<unknown time>".
std::string format_timestamp(Timestamp t);

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// One text line, newline included. `styled` adds the ANSI sequences (dimmed
// time and target, coloured level, italic field names); values are never
// styled.
std::string format_text_line(Timestamp t, Level level, std::string_view target, std::string_view message,
                             std::span<const Field> fields, bool styled);

// One JSON object line, newline included: timestamp, level, fields (message
// first, then the fields in call order), target.
std::string format_json_line(Timestamp t, Level level, std::string_view target, std::string_view message,
                             std::span<const Field> fields);

}  // namespace qc::log
