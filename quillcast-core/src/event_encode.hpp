#pragma once
// Writing events and JSON values as compact JSON text, the bytes subscribers
// receive. The text rules are part of the wire contract: no whitespace, event
// members in declared order, object members of a `record` in key order, the
// shortest round-trip form for doubles (always with a fraction or exponent),
// and a fixed escaping table for strings.

#include <cstddef>
#include <string>
#include <string_view>

#include "event.hpp"

namespace qc {

// Appends the compact JSON text of the event to `out`.
void encode_event(const Event& ev, std::string& out);

// The compact JSON text of the event in a fresh buffer that starts with room
// for 128 bytes.
std::string encode_event(const Event& ev);

// Appends the compact JSON text of a value to `out`.
void encode_json_value(const JsonValue& v, std::string& out);

// Appends `s` as a JSON string literal (quotes included) to `out`.
void encode_json_string(std::string_view s, std::string& out);

// Writes a finite double in its shortest round-trip form with a fraction or
// an exponent ("100.0", "1e300", "1.5e-7", "-0.0") into `buf` and returns the
// length. `buf` must hold at least kMaxDoubleChars bytes. Used for output and
// for the "floating point `...`" fill-in of decoding errors, so both agree.
inline constexpr std::size_t kMaxDoubleChars = 32;
std::size_t format_double(double v, char* buf);

}  // namespace qc
