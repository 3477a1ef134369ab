#pragma once
// The process-wide structured logger: records with a level, a target, a fixed
// message and typed fields, filtered by directives and written to standard
// output as text or JSON lines, one write per line.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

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

// Installs the process-wide logger from the [logging] settings and the
// environment (QUILLCAST_LOG, NO_COLOR). Lenient: bad directives in `level`
// are reported on standard error and skipped. Calling it twice is fatal.
void install(const Logging& settings);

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
