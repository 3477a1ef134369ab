#include "event_encode.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qc {
namespace {

// For each byte: 0 when written as it is, otherwise the letter that follows
// the backslash ('u' meaning \u00XX).
constexpr auto kEscape = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// Most text written is long runs that need no escaping (identifiers, dates,
// prose); finding where a run ends a block at a time and copying it with one
// memcpy is what makes the writer fast.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// High bit set in each byte of `x` that needs an escape. Borrows only carry
// upwards, so the lowest flagged byte is always a true match.
inline std::uint64_t escape_bytes8(std::uint64_t x) {
    const auto zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    return zero(x ^ (kOnes * '"')) | zero(x ^ (kOnes * '\\')) | ((x - kOnes * 0x20) & ~x & kHighs);
}

#if defined(__SSE2__)
// Bit i set when byte i of the 16 at `p` needs an escape.
inline unsigned escape_mask16(const char* p) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i quote = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
    // x <= 0x1F exactly when min(x, 0x1F) == x (unsigned).
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x);
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control)));
}
#endif

// The first byte in [p, end) that needs an escape, or `end`. `begin` is the
// start of the whole text: bytes before `p` may be read again (never past
// `end`) so that a short tail is still checked as one block.
inline const char* find_escape(const char* begin, const char* p, const char* end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
        const unsigned m = escape_mask16(p);
        if (m != 0) return p + std::countr_zero(m);
        p += 16;
    }
    if (p == end) return end;
    if (end - begin >= 16) {
        const char* const q = end - 16;
        const unsigned m = escape_mask16(q) >> (p - q);
        return m != 0 ? p + std::countr_zero(m) : end;
    }
#else
    (void)begin;
#endif
    while (end - p >= 8) {
        std::uint64_t x;
        std::memcpy(&x, p, 8);
        const std::uint64_t s = escape_bytes8(x);
        if (s != 0) return p + std::countr_zero(s) / 8;
        p += 8;
    }
    while (p != end && kEscape[static_cast<unsigned char>(*p)] == 0) ++p;
    return p;
}

// An output cursor over the caller's string. Room is made once from a size
// estimate and written through a raw pointer, so most writes are a bounds
// check and a store; the string is cut to what was written at the end.
class Sink {
public:
    Sink(std::string& s, std::size_t hint) : s_(s) {
        const std::size_t base = s_.size();
        s_.resize(base + hint);
        p_ = s_.data() + base;
        end_ = s_.data() + s_.size();
    }
    ~Sink() { s_.resize(static_cast<std::size_t>(p_ - s_.data())); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    void need(std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n) [[unlikely]]
            grow(n);
    }
    // The unchecked writes below follow a need() that covers them.
    void put(char c) { *p_++ = c; }
    void put(const char* d, std::size_t n) {
        std::memcpy(p_, d, n);
        p_ += n;
    }
    void put(std::string_view v) { put(v.data(), v.size()); }
    char* cursor() { return p_; }
    void advance_to(char* p) { p_ = p; }

    void text(std::string_view v) {
        need(v.size());
        put(v);
    }
    void chr(char c) {
        need(1);
        put(c);
    }
    // A string literal, quotes included, escaped.
    void string(std::string_view v);
    void u64(std::uint64_t v) {
        need(20);
        p_ = std::to_chars(p_, p_ + 20, v).ptr;
    }
    void i64(std::int64_t v) {
        need(20);
        p_ = std::to_chars(p_, p_ + 20, v).ptr;
    }

private:
    [[gnu::noinline]] void grow(std::size_t n) {
        const std::size_t used = static_cast<std::size_t>(p_ - s_.data());
        s_.resize(std::max(s_.size() * 2, used + n));
        p_ = s_.data() + used;
        end_ = s_.data() + s_.size();
    }

    std::string& s_;
    char* p_;
    char* end_;
};

void Sink::string(std::string_view v) {
    const char* const begin = v.data();
    const char* const end = begin + v.size();
    // Room for the text as it is and both quotes; every escape makes more.
    need(v.size() + 2);
    put('"');
    const char* run = begin;
    for (;;) {
        const char* const stop = find_escape(begin, run, end);
        put(run, static_cast<std::size_t>(stop - run));
        if (stop == end) break;
        const auto c = static_cast<unsigned char>(*stop);
        const char esc = kEscape[c];
        // The escape replaces one byte with up to six; the rest of the text
        // and the closing quote must still fit.
        need(6 + static_cast<std::size_t>(end - stop));
        if (esc == 'u') {
            const char seq[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            put(seq, 6);
        } else {
            put('\\');
            put(esc);
        }
        run = stop + 1;
    }
    put('"');
}

// Upper bound of a value's text when no string in it needs escapes (escapes
// make the sink grow).
std::size_t estimate(const JsonValue& v) {
    switch (v.v.index()) {
        case 0: return 4;
        case 1: return 5;
        case 2:
        case 3: return 20;
        case 4: return kMaxDoubleChars;
        case 5: return std::get_if<std::string>(&v.v)->size() + 2;
        case 6: {
            const auto& a = *std::get_if<JsonValue::Array>(&v.v);
            std::size_t n = 2;
            for (const JsonValue& e : a) n += estimate(e) + 1;
            return n;
        }
        default: {
            const auto& o = *std::get_if<JsonValue::Object>(&v.v);
            std::size_t n = 2;
            for (const auto& [key, val] : o) n += key.size() + 4 + estimate(val);
            return n;
        }
    }
}

void write_double(double v, Sink& out) {
    if (!std::isfinite(v)) {
        // The reader never produces these; a hand-built tree may. JSON has no
        // spelling for them.
        out.text("null");
        return;
    }
    out.need(kMaxDoubleChars);
    char* const p = out.cursor();
    out.advance_to(p + format_double(v, p));
}

void write_value(const JsonValue& v, Sink& out) {
    switch (v.v.index()) {
        case 0:
            out.text("null");
            return;
        case 1:
            out.text(*std::get_if<bool>(&v.v) ? std::string_view("true") : std::string_view("false"));
            return;
        case 2:
            out.u64(*std::get_if<std::uint64_t>(&v.v));
            return;
        case 3:
            out.i64(*std::get_if<std::int64_t>(&v.v));
            return;
        case 4:
            write_double(*std::get_if<double>(&v.v), out);
            return;
        case 5:
            out.string(*std::get_if<std::string>(&v.v));
            return;
        case 6: {
            out.chr('[');
            bool first = true;
            for (const JsonValue& e : *std::get_if<JsonValue::Array>(&v.v)) {
                if (!first) out.chr(',');
                first = false;
                write_value(e, out);
            }
            out.chr(']');
            return;
        }
        default: {
            // Objects are kept sorted by key with unique keys, so they are
            // written in stored order.
            out.chr('{');
            bool first = true;
            for (const auto& [key, val] : *std::get_if<JsonValue::Object>(&v.v)) {
                if (!first) out.chr(',');
                first = false;
                out.string(key);
                out.chr(':');
                write_value(val, out);
            }
            out.chr('}');
            return;
        }
    }
}

constexpr std::string_view kind_name(EventKind k) {
    switch (k) {
        case EventKind::Commit: return "commit";
        case EventKind::Identity: return "identity";
        case EventKind::Account: return "account";
    }
    return "commit";
}

constexpr std::string_view operation_name(CommitOperation op) {
    switch (op) {
        case CommitOperation::Create: return "create";
        case CommitOperation::Update: return "update";
        case CommitOperation::Delete: return "delete";
    }
    return "create";
}

// `key` is the member name with its quotes, colon and leading comma, as the
// members of an event are fixed: ,"name":
void member_str(std::string_view key, std::string_view value, Sink& out) {
    out.text(key);
    out.string(value);
}

void write_commit(const Commit& c, Sink& out) {
    out.text("{\"rev\":");
    out.string(c.rev);
    out.text(",\"operation\":\"");
    out.text(operation_name(c.operation));
    out.chr('"');
    member_str(",\"collection\":", c.collection, out);
    member_str(",\"rkey\":", c.rkey, out);
    if (c.cid) member_str(",\"cid\":", *c.cid, out);
    if (c.record) {
        out.text(",\"record\":");
        write_value(*c.record, out);
    }
    out.chr('}');
}

void write_account(const Account& a, Sink& out) {
    out.text("{\"seq\":");
    out.i64(a.seq);
    member_str(",\"did\":", a.did, out);
    member_str(",\"time\":", a.time, out);
    out.text(a.active ? std::string_view(",\"active\":true") : std::string_view(",\"active\":false"));
    if (a.status) member_str(",\"status\":", *a.status, out);
    out.chr('}');
}

void write_identity(const Identity& i, Sink& out) {
    out.text("{\"seq\":");
    out.i64(i.seq);
    member_str(",\"did\":", i.did, out);
    member_str(",\"time\":", i.time, out);
    if (i.handle) member_str(",\"handle\":", *i.handle, out);
    out.chr('}');
}

// Upper bound of the event's text when nothing needs escapes: the member
// names and punctuation (fixed), the numbers at their widest, and the text.
std::size_t estimate(const Event& ev) {
    std::size_t n = 64 + ev.did.size();
    if (const auto& c = ev.commit) {
        n += 96 + c->rev.size() + c->collection.size() + c->rkey.size();
        if (c->cid) n += 10 + c->cid->size();
        if (c->record) n += 12 + estimate(*c->record);
    }
    if (const auto& a = ev.account) {
        n += 96 + a->did.size() + a->time.size();
        if (a->status) n += 14 + a->status->size();
    }
    if (const auto& i = ev.identity) {
        n += 80 + i->did.size() + i->time.size();
        if (i->handle) n += 14 + i->handle->size();
    }
    return n;
}

}  // namespace

void encode_json_string(std::string_view s, std::string& out) {
    Sink sink(out, s.size() + 2);
    sink.string(s);
}

std::size_t format_double(double v, char* buf) {
    char* o = buf;
    if (std::signbit(v)) {
        *o++ = '-';
        v = -v;
    }
    if (v == 0.0) {
        std::memcpy(o, "0.0", 3);
        return static_cast<std::size_t>(o - buf) + 3;
    }
    // The shortest digits that read back to the same double, in scientific
    // form: d[.ddd]e±XX. Their layout is then chosen below so that a reader
    // always sees a double (a fraction or an exponent is present).
    char sci[40];
    auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    char digits[20];
    int ndigits = 0;
    const char* q = sci;
    for (; q != r.ptr && *q != 'e'; ++q) {
        if (*q != '.') digits[ndigits++] = *q;
    }
    int exp10 = 0;
    std::from_chars(q + 1 + (q[1] == '+'), r.ptr, exp10);
    // value = digits × 10^k, and 10^(kk-1) <= value < 10^kk.
    const int k = exp10 - (ndigits - 1);
    const int kk = ndigits + k;
    if (0 <= k && kk <= 16) {
        // 1234e7 -> 12340000000.0
        std::memcpy(o, digits, ndigits);
        o += ndigits;
        for (int i = ndigits; i < kk; ++i) *o++ = '0';
        *o++ = '.';
        *o++ = '0';
    } else if (0 < kk && kk <= 16) {
        // 1234e-2 -> 12.34
        std::memcpy(o, digits, kk);
        o += kk;
        *o++ = '.';
        std::memcpy(o, digits + kk, ndigits - kk);
        o += ndigits - kk;
    } else if (-5 < kk && kk <= 0) {
        // 1234e-6 -> 0.001234
        *o++ = '0';
        *o++ = '.';
        for (int i = kk; i < 0; ++i) *o++ = '0';
        std::memcpy(o, digits, ndigits);
        o += ndigits;
    } else {
        // 1e30, 1234e30 -> 1.234e33
        *o++ = digits[0];
        if (ndigits > 1) {
            *o++ = '.';
            std::memcpy(o, digits + 1, ndigits - 1);
            o += ndigits - 1;
        }
        *o++ = 'e';
        o = std::to_chars(o, buf + kMaxDoubleChars, kk - 1).ptr;
    }
    return static_cast<std::size_t>(o - buf);
}

void encode_json_value(const JsonValue& v, std::string& out) {
    Sink sink(out, estimate(v));
    write_value(v, sink);
}

void encode_event(const Event& ev, std::string& out) {
    Sink sink(out, estimate(ev));
    sink.text("{\"did\":");
    sink.string(ev.did);
    sink.text(",\"time_us\":");
    sink.i64(ev.time_us);
    sink.text(",\"kind\":\"");
    sink.text(kind_name(ev.kind));
    sink.chr('"');
    if (ev.commit) {
        sink.text(",\"commit\":");
        write_commit(*ev.commit, sink);
    }
    if (ev.account) {
        sink.text(",\"account\":");
        write_account(*ev.account, sink);
    }
    if (ev.identity) {
        sink.text(",\"identity\":");
        write_identity(*ev.identity, sink);
    }
    sink.chr('}');
}

std::string encode_event(const Event& ev) {
    std::string out;
    out.reserve(128);
    encode_event(ev, out);
    return out;
}

}  // namespace qc
