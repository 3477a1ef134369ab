/*
 * Decodes one JSON event document in a single pass, reading each member straight into its field of
 * an Event. read_struct handles every record, in object or array form, and consults a descriptor
 * type for the member names, the required-member bitmask and how to read member i. Each descriptor
 * dispatches to the small value readers for text, integers, booleans, unit enums, optional values
 * and nested records. Every reader returns false once the Reader has recorded an error, so callers
 * only pass false upward. decode_event builds a local Event and moves it out only after the whole
 * input has been read with nothing left over.
 */
#include "event_decode.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace qc {
namespace {

using json::Number;
using json::Reader;

// ------------------------------------------------------------ member values

bool read_text(Reader& r, std::string& out) {
    const int c = r.peek_ws();
    // A negative peek means the input ended, which is reported as an end-of-value error rather
    // than as a type error.
    if (c < 0) return r.peek_error(json::kEofValue);
    if (c != '"') return r.invalid_type("a string");
    r.eat();
    return r.string(out);
}

bool read_opt_text(Reader& r, std::optional<std::string>& out) {
    // A lone 'n' selects null and ident then demands "ull", so "nope" fails there. Any other byte,
    // including end of input, goes to read_text, which reports it.
    if (r.peek_ws() == 'n') {
        r.eat();
        out.reset();
        return r.ident("ull");
    }
    out.emplace();
    return read_text(r, *out);
}

bool read_i64(Reader& r, std::int64_t& out) {
    const int c = r.peek_ws();
    if (c < 0) return r.peek_error(json::kEofValue);
    Number n;
    // The minus is consumed here and number() gets false; a leading digit leaves the byte in place
    // and passes true.
    if (c == '-') {
        r.eat();
        if (!r.number(false, n)) return false;
    } else if (c >= '0' && c <= '9') {
        if (!r.number(true, n)) return false;
    } else {
        // Any other leading byte, such as '+', '.' or a quote, is a type error.
        return r.invalid_type("i64");
    }
    switch (n.kind) {
        case Number::Kind::U64:
            // For example 9223372036854775808 parses as U64 but exceeds the i64 maximum, so it is
            // rejected with its value quoted.
            if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return r.custom_error("invalid value: integer `" + std::to_string(n.u) +
                                      "`, expected i64");
            }
            out = static_cast<std::int64_t>(n.u);
            return true;
        case Number::Kind::I64:
            out = n.i;
            return true;
        // A number such as 1.5 or 1e3 falls through to the invalid-type error, and describe_number
        // supplies its text.
        case Number::Kind::F64:
            break;
    }
    return r.custom_error("invalid type: " + json::describe_number(n) + ", expected i64");
}

bool read_bool(Reader& r, bool& out) {
    const int c = r.peek_ws();
    if (c < 0) return r.peek_error(json::kEofValue);
    if (c == 't') {
        // out is set before the rest of the word is checked; on failure decode_event discards the
        // whole Event anyway.
        r.eat();
        out = true;
        return r.ident("rue");
    }
    if (c == 'f') {
        r.eat();
        out = false;
        return r.ident("alse");
    }
    return r.invalid_type("a boolean");
}

bool read_opt_record(Reader& r, std::optional<JsonValue>& out) {
    if (r.peek_ws() == 'n') {
        r.eat();
        out.reset();
        return r.ident("ull");
    }
    // The JsonValue must exist before value() can fill it, so it starts as null.
    out.emplace(nullptr);  // replaced by the value read
    return r.value(*out);
}

// A unit enum: a string holding a value name, or an object whose only member
// is named after a value and holds null.
template <class E>
bool read_enum(Reader& r, const std::array<std::string_view, 3>& names,
               std::string_view one_of, E& out) {
    // scratch is handed to string_ref together with the view and lives across the variant lookup
    // that reads that view.
    std::string scratch;
    auto variant = [&](std::string_view name) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) {
                // The name's index becomes the enum value, so the names array must list values in
                // enumerator order: "update" gives 1.
                out = static_cast<E>(i);
                return true;
            }
        }
        std::string msg = "unknown variant `";
        msg += name;
        msg += "`, expected ";
        msg += one_of;
        return r.custom_error(msg);
    };
    int c = r.peek_ws();
    if (c == '"') {
        r.eat();
        std::string_view name;
        return r.string_ref(name, scratch) && variant(name);
    }
    // Only a string or an object can hold a unit variant; anything else is an end-of-value or
    // expected-value error.
    if (c != '{') return r.peek_error(c < 0 ? json::kEofValue : json::kExpectedValue);
    if (!r.enter()) return false;
    r.eat();
    c = r.peek_ws();
    if (c < 0) return r.peek_error(json::kEofValue);
    if (c != '"') return r.invalid_type("variant identifier");
    r.eat();
    std::string_view name;
    // The name is checked before the colon, so an unknown variant is reported at the name itself.
    if (!r.string_ref(name, scratch) || !variant(name)) return false;
    if (!r.object_colon()) return false;
    c = r.peek_ws();
    if (c < 0) return r.peek_error(json::kEofValue);
    if (c != 'n') return r.invalid_type("unit");
    r.eat();
    if (!r.ident("ull")) return false;
    c = r.peek_ws();
    // Only '}' may follow the null, so {"create":null,"x":null} fails here at the comma.
    if (c == '}') {
        r.eat();
        r.leave();
        return true;
    }
    return r.error(c < 0 ? json::kEofObject : json::kExpectedValue);
}

// ------------------------------------------------------------ records

// A record is read from an object (members in any order, unknown ones
// skipped) or from an array holding every member in declared order. `D`
// describes it: names, required members, and how to read member i.
template <class D, class T>
bool read_struct(Reader& r, T& out) {
    const int c = r.peek_ws();
    if (c < 0) return r.peek_error(json::kEofValue);
    if (c == '[') {
        if (!r.enter()) return false;
        r.eat();
        bool first = true;
        bool more = false;
        // The array form reads exactly one element per declared member, optional members included,
        // in kNames order.
        for (std::size_t i = 0; i < D::kNames.size(); ++i) {
            if (!r.next_element(first, more)) return false;
            // Too few elements, e.g. an Identity array of 2, gives "invalid length 2, expected
            // struct Identity with 4 elements" after consuming the ']'.
            if (!more) {
                r.eat();  // ']'
                std::string msg = "invalid length ";
                msg += std::to_string(i);
                msg += ", expected ";
                msg += D::kLength;
                return r.custom_error(msg);
            }
            if (!D::read(r, out, i)) return false;
        }
        if (!r.end_seq()) return false;
        r.leave();
        return true;
    }
    if (c != '{') return r.invalid_type(D::kExpecting);
    if (!r.enter()) return false;
    r.eat();
    // Bit i records that member i was read; a uint32 mask limits a descriptor to 32 members.
    std::uint32_t seen = 0;
    bool first = true;
    bool more = false;
    std::string scratch;
    for (;;) {
        if (!r.next_key(first, more)) return false;
        if (!more) break;
        r.eat();  // the key's opening quote
        std::string_view key;
        if (!r.string_ref(key, scratch)) return false;
        // -1 marks a key that is not a declared member.
        const int idx = D::lookup(key);
        if (idx >= 0 && (seen >> idx & 1u) != 0) {
            // Raised where the key ends, past whitespace and a closing
            // brace if one follows at once.
            if (r.peek_ws() == '}') r.eat();
            std::string msg = "duplicate field `";
            msg += D::kNames[static_cast<std::size_t>(idx)];
            msg += '`';
            return r.custom_error(msg);
        }
        if (!r.object_colon()) return false;
        // Unknown members still need a colon and a well-formed value, but nothing is built for
        // them.
        if (idx < 0) {
            if (!r.skip_value()) return false;
            continue;
        }
        seen |= 1u << idx;
        if (!D::read(r, out, static_cast<std::size_t>(idx))) return false;
    }
    // next_key stops at '}', so the brace is consumed here before any missing-field error is
    // positioned.
    r.eat();  // '}'
    // For EventDesc (required 0b000111) with only did seen, missing is 0b110; countr_zero gives 1,
    // so the message names time_us.
    if (const std::uint32_t missing = D::kRequired & ~seen; missing != 0) {
        // The first missing member in declared order is named.
        std::string msg = "missing field `";
        msg += D::kNames[static_cast<std::size_t>(std::countr_zero(missing))];
        msg += '`';
        return r.custom_error(msg);
    }
    r.leave();
    return true;
}

template <class D, class T>
bool read_opt_struct(Reader& r, std::optional<T>& out) {
    if (r.peek_ws() == 'n') {
        r.eat();
        out.reset();
        return r.ident("ull");
    }
    out.emplace();
    return read_struct<D>(r, *out);
}

template <std::size_t N>
int find_name(const std::array<std::string_view, N>& names, std::string_view key) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == key) return static_cast<int>(i);
    }
    return -1;
}

// Each array's order must match its enum's enumerators, because read_enum casts the found index
// directly.
constexpr std::array<std::string_view, 3> kKindNames = {"commit", "identity", "account"};
constexpr std::string_view kKindOneOf = "one of `commit`, `identity`, `account`";
constexpr std::array<std::string_view, 3> kOperationNames = {"create", "update", "delete"};
constexpr std::string_view kOperationOneOf = "one of `create`, `update`, `delete`";

struct CommitDesc {
    static constexpr std::array<std::string_view, 6> kNames = {"rev",  "operation", "collection",
                                                               "rkey", "cid",       "record"};
    // Bits 0 to 3 require rev, operation, collection and rkey; cid and record may be absent from
    // an object.
    static constexpr std::uint32_t kRequired = 0b001111;
    static constexpr std::string_view kExpecting = "struct Commit";
    static constexpr std::string_view kLength = "struct Commit with 6 elements";
    static int lookup(std::string_view k) { return find_name(kNames, k); }
    static bool read(Reader& r, Commit& c, std::size_t i) {
        switch (i) {
            case 0: return read_text(r, c.rev);
            case 1: return read_enum(r, kOperationNames, kOperationOneOf, c.operation);
            case 2: return read_text(r, c.collection);
            case 3: return read_text(r, c.rkey);
            case 4: return read_opt_text(r, c.cid);
            // Index 5, record, is the only member kept as a generic JSON value.
            default: return read_opt_record(r, c.record);
        }
    }
};

struct AccountDesc {
    static constexpr std::array<std::string_view, 5> kNames = {"seq", "did", "time", "active",
                                                               "status"};
    // seq, did, time and active are required; status is optional.
    static constexpr std::uint32_t kRequired = 0b01111;
    static constexpr std::string_view kExpecting = "struct Account";
    static constexpr std::string_view kLength = "struct Account with 5 elements";
    static int lookup(std::string_view k) { return find_name(kNames, k); }
    static bool read(Reader& r, Account& a, std::size_t i) {
        switch (i) {
            case 0: return read_i64(r, a.seq);
            case 1: return read_text(r, a.did);
            case 2: return read_text(r, a.time);
            case 3: return read_bool(r, a.active);
            default: return read_opt_text(r, a.status);
        }
    }
};

struct IdentityDesc {
    static constexpr std::array<std::string_view, 4> kNames = {"seq", "did", "time", "handle"};
    // seq, did and time are required; handle is optional.
    static constexpr std::uint32_t kRequired = 0b0111;
    static constexpr std::string_view kExpecting = "struct Identity";
    static constexpr std::string_view kLength = "struct Identity with 4 elements";
    static int lookup(std::string_view k) { return find_name(kNames, k); }
    static bool read(Reader& r, Identity& id, std::size_t i) {
        switch (i) {
            case 0: return read_i64(r, id.seq);
            case 1: return read_text(r, id.did);
            case 2: return read_text(r, id.time);
            default: return read_opt_text(r, id.handle);
        }
    }
};

struct EventDesc {
    static constexpr std::array<std::string_view, 6> kNames = {"did",    "time_us", "kind",
                                                               "commit", "account", "identity"};
    // did, time_us and kind are required; commit, account and identity may each be absent or null.
    static constexpr std::uint32_t kRequired = 0b000111;
    static constexpr std::string_view kExpecting = "struct Event";
    static constexpr std::string_view kLength = "struct Event with 6 elements";
    static int lookup(std::string_view k) { return find_name(kNames, k); }
    static bool read(Reader& r, Event& ev, std::size_t i) {
        switch (i) {
            case 0: return read_text(r, ev.did);
            case 1: return read_i64(r, ev.time_us);
            case 2: return read_enum(r, kKindNames, kKindOneOf, ev.kind);
            case 3: return read_opt_struct<CommitDesc>(r, ev.commit);
            case 4: return read_opt_struct<AccountDesc>(r, ev.account);
            default: return read_opt_struct<IdentityDesc>(r, ev.identity);
        }
    }
};

}  // namespace

bool decode_event(std::string_view bytes, Event& out, std::string& error) {
    // The Reader writes any error message, with its position, into error.
    Reader r(bytes, error);
    Event ev;
    if (!read_struct<EventDesc>(r, ev)) return false;
    // After the event only whitespace may remain; any other byte is a trailing-characters error.
    if (r.peek_ws() >= 0) return r.peek_error(json::kTrailingCharacters);
    // Reached only on full success, so out keeps its earlier value whenever decoding fails.
    out = std::move(ev);
    return true;
}

}  // namespace qc
