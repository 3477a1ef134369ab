#pragma once
// One repository event as the translator sends it and subscribers receive it.
// An Event is a plain value: it owns all its text and its `record` tree and is
// never changed after decoding.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qc {

// A general JSON value. Objects keep their members sorted by key (byte-wise)
// with unique keys, so writing them back needs no sort. Non-negative integers
// that fit are held as u64, negative ones that fit as i64, every other number
// as a double.
struct JsonValue {
    using Array = std::vector<JsonValue>;
    using Member = std::pair<std::string, JsonValue>;
    using Object = std::vector<Member>;  // sorted by key, keys unique
    using Storage = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double,
                                 std::string, Array, Object>;
    Storage v{nullptr};

    JsonValue() = default;
    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, JsonValue>)
    JsonValue(T&& x) : v(std::forward<T>(x)) {}
    bool operator==(const JsonValue&) const = default;
};

enum class EventKind : std::uint8_t { Commit, Identity, Account };
enum class CommitOperation : std::uint8_t { Create, Update, Delete };

struct Commit {
    std::string rev;
    CommitOperation operation = CommitOperation::Create;
    std::string collection;
    std::string rkey;
    std::optional<std::string> cid;
    std::optional<JsonValue> record;
    bool operator==(const Commit&) const = default;
};

struct Account {
    std::int64_t seq = 0;
    std::string did;
    std::string time;
    bool active = false;
    std::optional<std::string> status;
    bool operator==(const Account&) const = default;
};

struct Identity {
    std::int64_t seq = 0;
    std::string did;
    std::string time;
    std::optional<std::string> handle;
    bool operator==(const Identity&) const = default;
};

struct Event {
    std::string did;
    std::int64_t time_us = 0;
    EventKind kind = EventKind::Commit;
    std::optional<Commit> commit;
    std::optional<Account> account;
    std::optional<Identity> identity;
    bool operator==(const Event&) const = default;
};

}  // namespace qc
