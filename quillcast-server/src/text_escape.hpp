#pragma once
// UTF-8 checks and the escaping rules shared by the configuration loader's
// messages and the logger's lines.

#include <string>
#include <string_view>

namespace qc {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by
// U+FFFD, the way paths and other foreign bytes are shown to people.
std::string utf8_lossy(std::string_view bytes);

// A double-quoted literal: \" \\ \n \r \t \0 as such, other control
// characters (C0, DEL, C1) as \u{1b}, bytes that are not UTF-8 as \xNN.
std::string quoted(std::string_view text);

// Unquoted display text made safe for a one-line record: control characters
// become \n, \r, \t or \u{1b}, bytes that are not UTF-8 become U+FFFD, and
// everything else is left as written.
void append_display_escaped(std::string& out, std::string_view text);

// The contents of a JSON string literal (without the quotes): \" \\ and the
// short escapes, other control characters as \u00XX, bytes that are not
// UTF-8 as U+FFFD so the result is always valid JSON.
void append_json_escaped(std::string& out, std::string_view text);

}  // namespace qc
