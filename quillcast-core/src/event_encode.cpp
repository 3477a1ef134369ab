#include "event_encode.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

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

void append_u64(std::uint64_t v, std::string& out) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_i64(std::int64_t v, std::string& out) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_double(double v, std::string& out) {
    if (!std::isfinite(v)) {
        // The reader never produces these; a hand-built tree may. JSON has no
        // spelling for them.
        out.append("null");
        return;
    }
    char buf[kMaxDoubleChars];
    out.append(buf, format_double(v, buf));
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
void member_str(std::string_view key, std::string_view value, std::string& out) {
    out.append(key);
    encode_json_string(value, out);
}

void encode_commit(const Commit& c, std::string& out) {
    out.append("{\"rev\":");
    encode_json_string(c.rev, out);
    out.append(",\"operation\":\"");
    out.append(operation_name(c.operation));
    out.push_back('"');
    member_str(",\"collection\":", c.collection, out);
    member_str(",\"rkey\":", c.rkey, out);
    if (c.cid) member_str(",\"cid\":", *c.cid, out);
    if (c.record) {
        out.append(",\"record\":");
        encode_json_value(*c.record, out);
    }
    out.push_back('}');
}

void encode_account(const Account& a, std::string& out) {
    out.append("{\"seq\":");
    append_i64(a.seq, out);
    member_str(",\"did\":", a.did, out);
    member_str(",\"time\":", a.time, out);
    out.append(a.active ? ",\"active\":true" : ",\"active\":false");
    if (a.status) member_str(",\"status\":", *a.status, out);
    out.push_back('}');
}

void encode_identity(const Identity& i, std::string& out) {
    out.append("{\"seq\":");
    append_i64(i.seq, out);
    member_str(",\"did\":", i.did, out);
    member_str(",\"time\":", i.time, out);
    if (i.handle) member_str(",\"handle\":", *i.handle, out);
    out.push_back('}');
}

}  // namespace

void encode_json_string(std::string_view s, std::string& out) {
    out.push_back('"');
    const char* run = s.data();
    const char* const end = s.data() + s.size();
    for (const char* p = run; p != end; ++p) {
        const char esc = kEscape[static_cast<unsigned char>(*p)];
        if (esc == 0) [[likely]]
            continue;
        out.append(run, p);
        if (esc == 'u') {
            const auto c = static_cast<unsigned char>(*p);
            const char seq[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(seq, 6);
        } else {
            const char seq[2] = {'\\', esc};
            out.append(seq, 2);
        }
        run = p + 1;
    }
    out.append(run, end);
    out.push_back('"');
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
    std::visit(
        [&out](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                out.append("null");
            } else if constexpr (std::is_same_v<T, bool>) {
                out.append(x ? "true" : "false");
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                append_u64(x, out);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                append_i64(x, out);
            } else if constexpr (std::is_same_v<T, double>) {
                append_double(x, out);
            } else if constexpr (std::is_same_v<T, std::string>) {
                encode_json_string(x, out);
            } else if constexpr (std::is_same_v<T, JsonValue::Array>) {
                out.push_back('[');
                bool first = true;
                for (const JsonValue& e : x) {
                    if (!first) out.push_back(',');
                    first = false;
                    encode_json_value(e, out);
                }
                out.push_back(']');
            } else {
                // Objects are kept sorted by key with unique keys, so they
                // are written in stored order.
                out.push_back('{');
                bool first = true;
                for (const auto& [key, val] : x) {
                    if (!first) out.push_back(',');
                    first = false;
                    encode_json_string(key, out);
                    out.push_back(':');
                    encode_json_value(val, out);
                }
                out.push_back('}');
            }
        },
        v.v);
}

void encode_event(const Event& ev, std::string& out) {
    out.append("{\"did\":");
    encode_json_string(ev.did, out);
    out.append(",\"time_us\":");
    append_i64(ev.time_us, out);
    out.append(",\"kind\":\"");
    out.append(kind_name(ev.kind));
    out.push_back('"');
    if (ev.commit) {
        out.append(",\"commit\":");
        encode_commit(*ev.commit, out);
    }
    if (ev.account) {
        out.append(",\"account\":");
        encode_account(*ev.account, out);
    }
    if (ev.identity) {
        out.append(",\"identity\":");
        encode_identity(*ev.identity, out);
    }
    out.push_back('}');
}

std::string encode_event(const Event& ev) {
    std::string out;
    out.reserve(128);
    encode_event(ev, out);
    return out;
}

}  // namespace qc
