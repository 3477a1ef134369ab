#pragma once
// The JSON reader shared by event decoding and value parsing.
//
// This reader is hand-written on purpose and is part of the contract: the
// error texts and their positions (" at line L column C", the column counted
// in bytes, where reading stopped) are what the translator's operators see in
// the log and what tools print, so they are fixed and tested byte for byte.
// A general-purpose JSON library would word and place them differently.
//
// Reading rules in short: whitespace is space, tab, line feed, carriage
// return; strings must be valid UTF-8 with escapes decoded; nesting stops at
// 128 levels; numbers without fraction or exponent that fit 64 bits stay
// integers, all others become correctly rounded doubles.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "event.hpp"

namespace qc {

// Reads one complete JSON document (whitespace around it allowed). On failure
// returns false and sets `error` to the message with its position.
bool parse_json_value(std::string_view bytes, JsonValue& out, std::string& error);

namespace json {

// Error texts of the reader itself.
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Opening the 128th level of arrays or objects fails.
inline constexpr int kMaxDepth = 128;

// A number as read: integers that fit stay integers.
struct Number {
    enum class Kind : std::uint8_t { U64, I64, F64 } kind = Kind::U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0.0;
};

// A cursor over one document. Every reading function returns false after
// recording the error; the caller then stops and passes false up. The two
// position flavours mirror where reading stopped: `error` reports the bytes
// consumed so far, `peek_error` includes the byte that was looked at but not
// consumed.
class Reader {
public:
    explicit Reader(std::string_view in, std::string& error)
        : begin_(in.data()), p_(in.data()), end_(in.data() + in.size()), error_(error) {}

    // -- cursor --
    std::size_t index() const { return static_cast<std::size_t>(p_ - begin_); }
    bool at_end() const { return p_ == end_; }
    // Skips whitespace and returns the next byte, or -1 at the end.
    int peek_ws() {
        while (p_ != end_) {
            const char c = *p_;
            if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
                ++p_;
            } else {
                return static_cast<unsigned char>(c);
            }
        }
        return -1;
    }
    void eat() { ++p_; }

    // -- errors --
    bool error(std::string_view msg) { return fail_at(msg, index()); }
    bool peek_error(std::string_view msg);
    // Errors of the records (missing field, invalid type...) take the
    // position where reading stands when they are raised.
    bool custom_error(std::string_view msg) { return fail_at(msg, index()); }
    bool fail_at(std::string_view msg, std::size_t index);

    // -- depth --
    bool enter();  // at an opening bracket, before consuming it
    void leave() { ++remaining_depth_; }

    // -- tokens (the first byte already consumed where noted) --
    bool ident(std::string_view rest);           // after the first letter
    bool number(bool positive, Number& out);     // after '-' if negative
    // After the opening quote. Appends the decoded text to `out`.
    bool string(std::string& out);
    // After the opening quote. Sets `out` to the decoded text: a view of the
    // input when the string has no escapes, else a view of `scratch`.
    bool string_ref(std::string_view& out, std::string& scratch);
    // Reads any value into a tree.
    bool value(JsonValue& out);
    // Checks any value's syntax without building it. Strings are checked for
    // escapes and control characters but not decoded, so their UTF-8 is not
    // checked: a skipped value never leaves the process.
    bool skip_value();
    // At the start of a value that has the wrong type for the record member:
    // reads it and fails with "invalid type: {found}, expected {expected}".
    bool invalid_type(std::string_view expected);

    // -- members of arrays and objects, with the separators' errors --
    // Before each element: skips the separator. Sets `more` false at the
    // closing bracket (not consumed).
    bool next_entry(bool& first, bool& more, char close, std::string_view eof, std::string_view expected_comma);
    bool next_element(bool& first, bool& more);
    bool next_key(bool& first, bool& more);  // leaves the cursor on the key's quote
    bool object_colon();
    // After the last element of an array read in full: the closing bracket.
    bool end_seq();

private:
    bool escape(std::string& out);
    bool unicode_escape(std::string& out);
    bool hex4(std::uint32_t& out);
    // The rest of a string whose plain part so far starts at `run`, with
    // the UTF-8 verdict on that part; `p_` stands anywhere after `run`.
    bool string_rest(std::string& out, const char* run, bool bad_utf8);
    bool skip_string();
    bool skip_escape();
    bool skip_number();
    bool decimal_and_exponent(const char* start, bool positive, std::uint64_t significand,
                              bool overflowed, Number& out);
    bool array(JsonValue& out);
    bool object(JsonValue& out);

    const char* begin_;
    const char* p_;
    const char* end_;
    std::string& error_;
    int remaining_depth_ = kMaxDepth;
};

// "integer `5`", "floating point `1.0`": what a number is called in errors.
std::string describe_number(const Number& n);
// `string "x"` as errors show a string value (quoted and escaped).
std::string describe_string(std::string_view s);

}  // namespace json
}  // namespace qc
