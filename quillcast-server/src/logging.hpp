#pragma once
// The process-wide structured logger: records with a level, a target, a fixed
// message and typed fields, filtered by directives and written to standard
// output as text or JSON lines, one write per line.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log_filter.hpp"

namespace qc {
struct Logging;
}

namespace qc::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kTargetMain = "quillcast_server";
inline constexpr std::string_view kTargetIpc = "quillcast_server::ipc_client";
inline constexpr std::string_view kTargetWs = "quillcast_server::ws_server";

// One named value of a record. Plain strings are quoted in the text format;
// display texts, booleans and numbers are not.
struct Field {
    enum class Kind { Str, Display, Bool, U64, I64 };
    std::string_view name;
    Kind kind;
    std::string_view text{};
    std::uint64_t u = 0;
    std::int64_t i = 0;
    bool b = false;
};

inline Field str(std::string_view name, std::string_view v) { return {name, Field::Kind::Str, v}; }
inline Field display(std::string_view name, std::string_view v) { return {name, Field::Kind::Display, v}; }
inline Field boolean(std::string_view name, bool v) {
    Field f{name, Field::Kind::Bool};
    f.b = v;
    return f;
}
inline Field u64(std::string_view name, std::uint64_t v) {
    Field f{name, Field::Kind::U64};
    f.u = v;
    return f;
}
inline Field i64(std::string_view name, std::int64_t v) {
    Field f{name, Field::Kind::I64};
    f.i = v;
    return f;
}

// The logger's environment variables, read once at installation.
struct Environment {
    const char* filter_override = nullptr;  // QUILLCAST_LOG, nullptr when unset
    const char* no_color = nullptr;         // NO_COLOR, nullptr when unset
    static Environment from_process();
};

using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;
using Clock = Timestamp (*)();
Timestamp system_now();

// One configured logger: filter, format, styling and output descriptor.
// Immutable after construction, so any thread may use it at any time.
class Logger {
public:
    Logger(const Logging& settings, const Environment& env, int fd = 1, Clock clock = &system_now);

    // The "ignoring `{piece}`: {reason}" lines produced by a lenient `level`.
    const std::vector<std::string>& ignored() const { return ignored_; }
    bool json() const { return json_; }
    bool styled() const { return styled_; }

    bool enabled(Level level, std::string_view target) const {
        const int l = static_cast<int>(level);
        if (l > global_max_) return false;
        // The program's own targets are looked up once at construction.
        if (target == kTargetMain) return l <= main_max_;
        if (target == kTargetWs) return l <= ws_max_;
        if (target == kTargetIpc) return l <= ipc_max_;
        return l <= max_level_slow(target);
    }

    // Filters, formats and writes one record with a single write loop under
    // the process-wide output lock. Failures are reported on standard error.
    void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) const;

private:
    int max_level_slow(std::string_view target) const;

    std::vector<std::string> ignored_;
    Filter filter_;
    int global_max_ = 0;
    int main_max_ = 0;
    int ipc_max_ = 0;
    int ws_max_ = 0;
    bool json_ = false;
    bool styled_ = true;
    int fd_ = 1;
    Clock clock_;
};

// Writes the whole buffer to fd in one write(2) loop under the process-wide
// output lock; a failure is reported on standard error, not retried.
void write_line(int fd, std::string_view line);

// Installs the process-wide logger from the [logging] settings and the
// environment (QUILLCAST_LOG, NO_COLOR). Lenient: bad directives in `level`
// are reported on standard error and skipped. Calling it twice is fatal.
void install(const Logging& settings);

// The same with a given environment, output descriptor and clock; the
// "ignoring" lines still go to standard error.
void install(const Logging& settings, const Environment& env, int fd, Clock clock = &system_now);

// True when a record of this level and target would be written.
bool enabled(Level level, std::string_view target);

// Formats and writes one record if it passes the filter.
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::Trace, target, message, fields);
}

}  // namespace qc::log
