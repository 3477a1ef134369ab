#include "json_reader.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "event_encode.hpp"

namespace qc {
namespace json {
namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Non-zero when some byte of `v` is zero. Borrows only carry upwards, so
// the lowest flagged byte is always a true match.
constexpr std::uint64_t has_zero_byte(std::uint64_t v) { return (v - kOnes) & ~v & kHighs; }

// Non-zero when one of the eight bytes at `p` (read little-endian) ends a
// plain run inside a string: a quote, a backslash, a control character, or (when `ascii_only`)
// a byte of a multi-byte UTF-8 sequence, which then needs checking.
template <bool ascii_only>
inline std::uint64_t special8(const char* p) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    std::uint64_t s = has_zero_byte(x ^ (kOnes * '"')) | has_zero_byte(x ^ (kOnes * '\\')) |
                      ((x - kOnes * 0x20) & ~x & kHighs);
    if constexpr (ascii_only) s |= x & kHighs;
    return s;
}

// Length of the valid UTF-8 sequence at `p` (lead byte >= 0x80), or 0 when
// the bytes there are not one: overlong forms, surrogates and values above
// U+10FFFF are all invalid.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    const std::size_t avail = static_cast<std::size_t>(end - p);
    auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) {
        return (avail >= 2 && cont(p[1])) ? 2 : 0;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (avail < 3) return 0;
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
        return (p[1] >= lo && p[1] <= hi && cont(p[2])) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (avail < 4) return 0;
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
        return (p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3])) ? 4 : 0;
    }
    return 0;
}

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void push_utf8(std::uint32_t cp, std::string& out) {
    char buf[4];
    std::size_t n;
    if (cp < 0x80) {
        buf[0] = static_cast<char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        buf[0] = static_cast<char>(0xC0 | (cp >> 6));
        buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        buf[0] = static_cast<char>(0xE0 | (cp >> 12));
        buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        buf[0] = static_cast<char>(0xF0 | (cp >> 18));
        buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    out.append(buf, n);
}

}  // namespace

// ---------------------------------------------------------------- errors

bool Reader::fail_at(std::string_view msg, std::size_t index) {
    // Lines are counted from 1; the column is the number of bytes of the
    // line before the position, so a position at the start of a line is
    // column 0 (an empty document fails at line 1 column 0).
    std::size_t line = 1;
    std::size_t line_start = 0;
    const char* p = begin_;
    const char* const stop = begin_ + index;
    while (true) {
        const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(stop - p));
        if (nl == nullptr) break;
        p = static_cast<const char*>(nl) + 1;
        ++line;
        line_start = static_cast<std::size_t>(p - begin_);
    }
    error_.assign(msg);
    error_ += " at line ";
    error_ += std::to_string(line);
    error_ += " column ";
    error_ += std::to_string(index - line_start);
    return false;
}

bool Reader::peek_error(std::string_view msg) {
    const std::size_t len = static_cast<std::size_t>(end_ - begin_);
    return fail_at(msg, std::min(len, index() + 1));
}

bool Reader::enter() {
    if (--remaining_depth_ == 0) return peek_error(kRecursionLimit);
    return true;
}

// ---------------------------------------------------------------- tokens

bool Reader::ident(std::string_view rest) {
    for (char expected : rest) {
        if (p_ == end_) return error(kEofValue);
        if (*p_++ != expected) return error(kExpectedIdent);
    }
    return true;
}

bool Reader::number(bool positive, Number& out) {
    const char* const start = positive ? p_ : p_ - 1;
    if (p_ == end_) return error(kEofValue);
    const char first = *p_++;
    std::uint64_t significand = 0;
    bool overflowed = false;
    if (first == '0') {
        // Only one leading zero.
        if (p_ != end_ && is_digit(*p_)) return peek_error(kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        // Nineteen digits always fit 64 bits: only a longer integer needs
        // the overflow check below.
        const char* const quick_end = p_ + std::min<std::ptrdiff_t>(end_ - p_, 18);
        while (p_ != quick_end && is_digit(*p_)) {
            significand = significand * 10 + static_cast<std::uint64_t>(*p_ - '0');
            ++p_;
        }
        while (p_ != end_ && is_digit(*p_)) {
            const auto digit = static_cast<std::uint64_t>(*p_ - '0');
            if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                overflowed = true;
                break;
            }
            significand = significand * 10 + digit;
            ++p_;
        }
        while (p_ != end_ && is_digit(*p_)) ++p_;
    } else {
        return error(kInvalidNumber);
    }
    if (overflowed || (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E'))) {
        return decimal_and_exponent(start, positive, significand, overflowed, out);
    }
    if (positive) {
        out.kind = Number::Kind::U64;
        out.u = significand;
    } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
        // -0 has no integer form, and below the signed range only a double
        // can hold the value.
        out.kind = Number::Kind::F64;
        out.d = -static_cast<double>(significand);
    } else {
        out.kind = Number::Kind::I64;
        out.i = static_cast<std::int64_t>(0 - significand);
    }
    return true;
}

bool Reader::decimal_and_exponent(const char* start, bool positive, std::uint64_t significand,
                                  bool overflowed, Number& out) {
    // The integer part has been read; p_ is on '.', 'e'/'E' or (after an
    // integer too long for 64 bits) anything. Validate the rest of the
    // lexeme here, then convert it exactly.
    bool nonzero = significand != 0 || overflowed;
    if (p_ != end_ && *p_ == '.') {
        ++p_;
        if (p_ == end_) return peek_error(kEofValue);
        if (!is_digit(*p_)) return peek_error(kInvalidNumber);
        while (p_ != end_ && is_digit(*p_)) {
            nonzero |= *p_ != '0';
            ++p_;
        }
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        bool positive_exp = true;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
            positive_exp = *p_ == '+';
            ++p_;
        }
        if (p_ == end_) return error(kEofValue);
        const char c = *p_++;
        if (!is_digit(c)) return error(kInvalidNumber);
        std::int32_t exp = c - '0';
        while (p_ != end_ && is_digit(*p_)) {
            const std::int32_t digit = *p_ - '0';
            ++p_;
            if (exp > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
                // An exponent past 32 bits: a non-zero value this large has
                // no double; a zero or a vanishing value is zero.
                if (nonzero && positive_exp) return error(kNumberOutOfRange);
                while (p_ != end_ && is_digit(*p_)) ++p_;
                out.kind = Number::Kind::F64;
                out.d = positive ? 0.0 : -0.0;
                return true;
            }
            exp = exp * 10 + digit;
        }
    }
    // The lexeme is valid JSON, which from_chars reads as it is, correctly
    // rounded.
    double d = 0.0;
    const auto res = std::from_chars(start, p_, d, std::chars_format::general);
    if (res.ec == std::errc::result_out_of_range || (res.ec == std::errc{} && std::isinf(d))) {
        // Too large or too small for a double. Too large is an error rather
        // than an infinity, which JSON cannot write back; too small is zero.
        // Tell them apart by the decimal magnitude of the lexeme.
        const char* q = positive ? start : start + 1;
        std::int64_t magnitude = 0;
        bool seen_nonzero = false;
        for (; q != p_ && *q != 'e' && *q != 'E'; ++q) {
            if (*q == '.') continue;
            if (*q != '0') seen_nonzero = true;
            if (seen_nonzero) ++magnitude;
        }
        // Digits after the point do not count towards the magnitude.
        if (const char* dot = static_cast<const char*>(std::memchr(start, '.', p_ - start))) {
            const char* exp_at = q;
            std::int64_t frac_digits = exp_at - dot - 1;
            magnitude -= frac_digits;
        }
        if (q != p_) {
            std::int64_t e = 0;
            std::from_chars(q + 1 + (q[1] == '+'), p_, e);
            magnitude += e;
        }
        if (seen_nonzero && magnitude > 0) return error(kNumberOutOfRange);
        d = positive ? 0.0 : -0.0;
    } else if (res.ec != std::errc{} || res.ptr != p_) {
        return error(kInvalidNumber);
    }
    out.kind = Number::Kind::F64;
    out.d = d;
    return true;
}

bool Reader::skip_number() {
    // Checks the lexeme only: a skipped number is never converted.
    if (p_ == end_) return error(kInvalidNumber);
    const char first = *p_++;
    if (first == '0') {
        if (p_ != end_ && is_digit(*p_)) return peek_error(kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
        while (p_ != end_ && is_digit(*p_)) ++p_;
    } else {
        return error(kInvalidNumber);
    }
    if (p_ != end_ && *p_ == '.') {
        ++p_;
        if (p_ == end_ || !is_digit(*p_)) return peek_error(kInvalidNumber);
        while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ == end_) return error(kInvalidNumber);
        if (!is_digit(*p_++)) return error(kInvalidNumber);
        while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    return true;
}

// ---------------------------------------------------------------- strings

bool Reader::hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) {
        p_ = end_;
        return error(kEofString);
    }
    const int a = hex_value(p_[0]), b = hex_value(p_[1]), c = hex_value(p_[2]), d = hex_value(p_[3]);
    p_ += 4;
    if ((a | b | c | d) < 0) return error(kInvalidEscape);
    out = static_cast<std::uint32_t>((a << 12) | (b << 8) | (c << 4) | d);
    return true;
}

bool Reader::unicode_escape(std::string& out) {
    // A \u escape naming a surrogate must be the high half of a pair whose
    // low half follows at once as another \u escape. A lone half has no
    // UTF-8 form, and text is held as UTF-8, so it is rejected here rather
    // than turned into bytes that no reader of our output would accept.
    std::uint32_t n;
    if (!hex4(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return error(kLoneSurrogate);
    if (n < 0xD800 || n > 0xDBFF) {
        push_utf8(n, out);
        return true;
    }
    if (p_ == end_) return error(kEofString);
    if (*p_++ != '\\') return error(kEndOfHexEscape);
    if (p_ == end_) return error(kEofString);
    if (*p_++ != 'u') return error(kEndOfHexEscape);
    std::uint32_t n2;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error(kLoneSurrogate);
    push_utf8((((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000, out);
    return true;
}

bool Reader::escape(std::string& out) {
    if (p_ == end_) return error(kEofString);
    const char c = *p_++;
    switch (c) {
        case '"': out.push_back('"'); return true;
        case '\\': out.push_back('\\'); return true;
        case '/': out.push_back('/'); return true;
        case 'b': out.push_back('\b'); return true;
        case 'f': out.push_back('\f'); return true;
        case 'n': out.push_back('\n'); return true;
        case 'r': out.push_back('\r'); return true;
        case 't': out.push_back('\t'); return true;
        case 'u': return unicode_escape(out);
        default: return error(kInvalidEscape);
    }
}

namespace {

#if defined(__SSE2__)
// A bit per byte of the sixteen at `p` that ends a plain ASCII run: quote,
// backslash, control character, or a byte of a multi-byte sequence.
inline unsigned special16(const char* p) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i quote = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
    // Signed compare: control characters and bytes >= 0x80 both come out
    // below 0x20.
    const __m128i low = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), low)));
}
#endif

// Advances from `p` over plain string bytes (valid UTF-8 other than quote,
// backslash and control characters) and returns where they end: the end of
// input or a byte that needs handling. `bad_utf8` is set when an invalid
// sequence was passed over.
inline const char* scan_plain(const char* p, const char* const end, bool& bad_utf8) {
    for (;;) {
#if defined(__SSE2__)
        while (end - p >= 16) {
            const unsigned m = special16(p);
            if (m != 0) {
                p += std::countr_zero(m);
                goto special;
            }
            p += 16;
        }
#endif
        while (end - p >= 8) {
            const std::uint64_t s = special8<true>(p);
            if (s != 0) {
                p += std::countr_zero(s) / 8;
                goto special;
            }
            p += 8;
        }
        if (p == end) return p;
    special:
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            if (c == '"' || c == '\\' || c < 0x20) return p;
            ++p;
            continue;
        }
        const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p),
                                            reinterpret_cast<const unsigned char*>(end));
        if (n == 0) {
            bad_utf8 = true;
            ++p;
        } else {
            p += n;
        }
    }
}

}  // namespace

// The whole string is checked for UTF-8 before the error is raised, so the
// error stands after the closing quote, where reading of the string ended;
// an escape or control character error later in the same string wins.
bool Reader::string(std::string& out) { return string_rest(out, p_, false); }

bool Reader::string_rest(std::string& out, const char* run, bool bad_utf8) {
    for (;;) {
        p_ = scan_plain(p_, end_, bad_utf8);
        if (p_ == end_) return error(kEofString);
        const char c = *p_;
        if (c == '"') {
            out.append(run, static_cast<std::size_t>(p_ - run));
            ++p_;
            if (bad_utf8) return error(kInvalidCodePoint);
            return true;
        }
        if (c == '\\') {
            out.append(run, static_cast<std::size_t>(p_ - run));
            ++p_;
            if (!escape(out)) return false;
            run = p_;
            continue;
        }
        ++p_;
        return error(kControlCharacter);
    }
}

bool Reader::string_ref(std::string_view& out, std::string& scratch) {
    bool bad_utf8 = false;
    const char* const run = p_;
    p_ = scan_plain(p_, end_, bad_utf8);
    if (p_ != end_ && *p_ == '"') {
        out = std::string_view(run, static_cast<std::size_t>(p_ - run));
        ++p_;
        if (bad_utf8) return error(kInvalidCodePoint);
        return true;
    }
    // Escapes (or an error): decode into the scratch buffer, going on from
    // where the scan stopped.
    scratch.clear();
    if (!string_rest(scratch, run, bad_utf8)) return false;
    out = scratch;
    return true;
}

bool Reader::skip_escape() {
    if (p_ == end_) return error(kEofString);
    switch (*p_++) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            return true;
        case 'u': {
            // Which code point it names does not matter for a skipped string.
            std::uint32_t n;
            return hex4(n);
        }
        default:
            return error(kInvalidEscape);
    }
}

bool Reader::skip_string() {
    for (;;) {
        while (end_ - p_ >= 8) {
            const std::uint64_t s = special8<false>(p_);
            if (s != 0) {
                p_ += std::countr_zero(s) / 8;
                break;
            }
            p_ += 8;
        }
        while (p_ != end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++p_;
        }
        if (p_ == end_) return error(kEofString);
        const char c = *p_;
        if (c == '"') {
            ++p_;
            return true;
        }
        if (c == '\\') {
            ++p_;
            if (!skip_escape()) return false;
            continue;
        }
        return error(kControlCharacter);
    }
}

// ---------------------------------------------------------------- structure

// Steps to the next entry of an array or object (the separating comma
// included), or finds its end; the two differ only in their bracket and texts.
bool Reader::next_entry(bool& first, bool& more, char close, std::string_view eof,
                        std::string_view expected_comma) {
    int c = peek_ws();
    if (c < 0) return peek_error(eof);
    if (c == close) {
        more = false;
        return true;
    }
    if (!first) {
        if (c != ',') return peek_error(expected_comma);
        eat();
        c = peek_ws();
        if (c == close) return peek_error(kTrailingComma);
        if (c < 0) return peek_error(kEofValue);
    }
    first = false;
    more = true;
    return true;
}

bool Reader::next_element(bool& first, bool& more) {
    return next_entry(first, more, ']', kEofList, kExpectedListCommaOrEnd);
}

bool Reader::next_key(bool& first, bool& more) {
    if (!next_entry(first, more, '}', kEofObject, kExpectedObjectCommaOrEnd)) return false;
    if (more && peek_ws() != '"') return peek_error(kKeyMustBeString);
    return true;
}

bool Reader::object_colon() {
    const int c = peek_ws();
    if (c == ':') {
        eat();
        return true;
    }
    if (c < 0) return peek_error(kEofObject);
    return peek_error(kExpectedColon);
}

bool Reader::end_seq() {
    int c = peek_ws();
    if (c == ']') {
        eat();
        return true;
    }
    if (c == ',') {
        eat();
        c = peek_ws();
        return peek_error(c == ']' ? kTrailingComma : kTrailingCharacters);
    }
    if (c < 0) return peek_error(kEofList);
    return peek_error(kTrailingCharacters);
}

namespace {

// Members and elements are gathered on a per-thread stack while their
// container is read, then moved into a vector of exactly the right size: a
// growing vector per container would cost several allocations and moves
// each. Nested containers use the stack above their parent's part and give
// it back before the parent continues.
template <class T>
class ScratchStack {
public:
    explicit ScratchStack(std::vector<T>& v) : v_(v), base_(v.size()) {}
    ~ScratchStack() {
        v_.erase(v_.begin() + static_cast<std::ptrdiff_t>(base_), v_.end());
        // A huge document should not pin its memory to the thread.
        if (base_ == 0 && v_.capacity() > kKeep) std::vector<T>().swap(v_);
    }
    ScratchStack(const ScratchStack&) = delete;
    ScratchStack& operator=(const ScratchStack&) = delete;

    std::vector<T>& items() { return v_; }
    std::size_t base() const { return base_; }

private:
    static constexpr std::size_t kKeep = 4096;
    std::vector<T>& v_;
    std::size_t base_;
};

std::vector<JsonValue>& element_stack() {
    thread_local std::vector<JsonValue> v;
    return v;
}

std::vector<JsonValue::Member>& member_stack() {
    thread_local std::vector<JsonValue::Member> v;
    return v;
}

}  // namespace

bool Reader::array(JsonValue& out) {
    ScratchStack<JsonValue> stack(element_stack());
    auto& st = stack.items();
    bool first = true;
    bool more = false;
    for (;;) {
        if (!next_element(first, more)) return false;
        if (!more) break;
        JsonValue item;
        if (!value(item)) return false;
        st.push_back(std::move(item));
    }
    eat();  // ']'
    const auto from = st.begin() + static_cast<std::ptrdiff_t>(stack.base());
    out.v = JsonValue::Array(std::make_move_iterator(from), std::make_move_iterator(st.end()));
    return true;
}

bool Reader::object(JsonValue& out) {
    ScratchStack<JsonValue::Member> stack(member_stack());
    auto& st = stack.items();
    std::string key_scratch;
    bool first = true;
    bool more = false;
    for (;;) {
        if (!next_key(first, more)) return false;
        if (!more) break;
        eat();  // the key's opening quote
        std::string_view key_text;
        if (!string_ref(key_text, key_scratch)) return false;
        std::string key(key_text);
        if (!object_colon()) return false;
        JsonValue item;
        if (!value(item)) return false;
        st.emplace_back(std::move(key), std::move(item));
    }
    eat();  // '}'
    // Keys sorted byte-wise and unique, the last occurrence of a repeated
    // key winning. Most objects arrive with few members, often sorted.
    const auto from = st.begin() + static_cast<std::ptrdiff_t>(stack.base());
    const auto to = st.end();
    bool strictly_sorted = true;
    for (auto it = from; it + 1 < to; ++it) {
        if (!(it->first < (it + 1)->first)) {
            strictly_sorted = false;
            break;
        }
    }
    JsonValue::Object members;
    if (strictly_sorted) {
        members.assign(std::make_move_iterator(from), std::make_move_iterator(to));
    } else {
        std::stable_sort(from, to, [](const JsonValue::Member& a, const JsonValue::Member& b) {
            return a.first < b.first;
        });
        std::size_t unique = 0;
        for (auto it = from; it != to; ++it) {
            if (it + 1 == to || (it + 1)->first != it->first) ++unique;
        }
        members.reserve(unique);
        for (auto it = from; it != to; ++it) {
            if (it + 1 != to && (it + 1)->first == it->first) continue;
            members.push_back(std::move(*it));
        }
    }
    out.v = std::move(members);
    return true;
}

bool Reader::value(JsonValue& out) {
    const int c = peek_ws();
    if (c < 0) return peek_error(kEofValue);
    switch (c) {
        case 'n':
            eat();
            if (!ident("ull")) return false;
            out.v = nullptr;
            return true;
        case 't':
            eat();
            if (!ident("rue")) return false;
            out.v = true;
            return true;
        case 'f':
            eat();
            if (!ident("alse")) return false;
            out.v = false;
            return true;
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
            const bool positive = c != '-';
            if (!positive) eat();
            Number n;
            if (!number(positive, n)) return false;
            switch (n.kind) {
                case Number::Kind::U64: out.v = n.u; break;
                case Number::Kind::I64: out.v = n.i; break;
                case Number::Kind::F64: out.v = n.d; break;
            }
            return true;
        }
        case '"': {
            eat();
            return string(out.v.emplace<std::string>());
        }
        case '[': {
            if (!enter()) return false;
            eat();
            if (!array(out)) return false;
            leave();
            return true;
        }
        case '{': {
            if (!enter()) return false;
            eat();
            if (!object(out)) return false;
            leave();
            return true;
        }
        default:
            return peek_error(kExpectedValue);
    }
}

bool Reader::skip_value() {
    // Iterative, with the open brackets on a small stack: no tree is built
    // and no recursion happens, but the depth limit still applies.
    char open[kMaxDepth];
    int depth = 0;
    for (;;) {
        int c = peek_ws();
        if (c < 0) return peek_error(kEofValue);
        bool opened = false;
        switch (c) {
            case 'n':
                eat();
                if (!ident("ull")) return false;
                break;
            case 't':
                eat();
                if (!ident("rue")) return false;
                break;
            case 'f':
                eat();
                if (!ident("alse")) return false;
                break;
            case '-':
                eat();
                if (!skip_number()) return false;
                break;
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9':
                if (!skip_number()) return false;
                break;
            case '"':
                eat();
                if (!skip_string()) return false;
                break;
            case '[':
            case '{':
                if (!enter()) return false;
                eat();
                open[depth++] = static_cast<char>(c);
                opened = true;
                break;
            default:
                return peek_error(kExpectedValue);
        }
        if (depth == 0) return true;
        // After a value (or right after an opening bracket): close what
        // ends here, then find where the next value starts.
        bool accept_comma = !opened;
        for (;;) {
            const char frame = open[depth - 1];
            c = peek_ws();
            if (c == ',' && accept_comma) {
                eat();
                break;
            }
            if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
                eat();
                leave();
                if (--depth == 0) return true;
                accept_comma = true;
                continue;
            }
            if (c < 0) return peek_error(frame == '[' ? kEofList : kEofObject);
            if (accept_comma) {
                return peek_error(frame == '[' ? kExpectedListCommaOrEnd
                                               : kExpectedObjectCommaOrEnd);
            }
            break;
        }
        if (open[depth - 1] == '{') {
            c = peek_ws();
            if (c < 0) return peek_error(kEofObject);
            if (c != '"') return peek_error(kKeyMustBeString);
            eat();
            if (!skip_string()) return false;
            if (!object_colon()) return false;
        }
    }
}

bool Reader::invalid_type(std::string_view expected) {
    std::string found;
    const int c = p_ == end_ ? 0 : static_cast<unsigned char>(*p_);
    switch (c) {
        case 'n':
            eat();
            if (!ident("ull")) return false;
            found = "null";
            break;
        case 't':
            eat();
            if (!ident("rue")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            eat();
            if (!ident("alse")) return false;
            found = "boolean `false`";
            break;
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
            const bool positive = c != '-';
            if (!positive) eat();
            Number n;
            if (!number(positive, n)) return false;
            found = describe_number(n);
            break;
        }
        case '"': {
            eat();
            std::string s;
            if (!string(s)) return false;
            found = describe_string(s);
            break;
        }
        case '[':
            found = "sequence";
            break;
        case '{':
            found = "map";
            break;
        default:
            return peek_error(kExpectedValue);
    }
    std::string msg = "invalid type: ";
    msg += found;
    msg += ", expected ";
    msg += expected;
    return custom_error(msg);
}

// ---------------------------------------------------------------- texts

std::string describe_number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::U64: return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::I64: return "integer `" + std::to_string(n.i) + "`";
        case Number::Kind::F64: break;
    }
    char buf[kMaxDoubleChars];
    std::string out = "floating point `";
    if (std::isfinite(n.d)) {
        out.append(buf, format_double(n.d, buf));
    } else {
        out += n.d < 0 ? "-inf" : "inf";
    }
    out += '`';
    return out;
}

std::string describe_string(std::string_view s) {
    // Quoted, with quote, backslash and the common controls as short
    // escapes and other invisible characters as \u{hex}, so a value in an
    // error message cannot break the log line or hide what it holds.
    auto invisible = [](std::uint32_t cp) {
        return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD ||
               (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x200B && cp <= 0x200F) ||
               (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) ||
               cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0xFFFE || cp == 0xFFFF ||
               (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000;
    };
    std::string out = "string \"";
    out.reserve(s.size() + 10);
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        std::uint32_t cp;
        std::size_t len;
        if (*p < 0x80) {
            cp = *p;
            len = 1;
        } else if (*p < 0xE0) {
            cp = (p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu);
            len = 2;
        } else if (*p < 0xF0) {
            cp = (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
            len = 3;
        } else {
            cp = (p[0] & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
            len = 4;
        }
        if (len > static_cast<std::size_t>(end - p)) len = static_cast<std::size_t>(end - p);
        switch (cp) {
            case '\0': out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (invisible(cp)) {
                    char buf[16];
                    auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
                    out += "\\u{";
                    out.append(buf, r.ptr);
                    out += '}';
                } else {
                    out.append(reinterpret_cast<const char*>(p), len);
                }
        }
        p += len;
    }
    out += '"';
    return out;
}

}  // namespace json

bool parse_json_value(std::string_view bytes, JsonValue& out, std::string& error) {
    json::Reader r(bytes, error);
    JsonValue v;
    if (!r.value(v)) return false;
    if (r.peek_ws() >= 0) return r.peek_error(json::kTrailingCharacters);
    out = std::move(v);
    return true;
}

}  // namespace qc
