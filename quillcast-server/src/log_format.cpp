/*
 * Renders one log record either as a text line or as a single-line JSON object, each ending in a
 * newline. Both formats share format_timestamp, which turns a microsecond count since the epoch
 * into a UTC date-time through civil_from_days, and level_name. Text lines can wrap their parts in
 * ANSI colour and style sequences, and every program text and value is passed through
 * control-character escaping. JSON lines escape every string with JSON rules and write booleans
 * and integers as bare literals.
 */
#include "log_format.hpp"

#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include "text_escape.hpp"

namespace qc::log {
namespace {

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's
// algorithm), in 64 bits so that no time point can overflow it.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Shifting the count to days since 0000-03-01 puts the leap day at the end of each shifted
    // year. For 1970-01-01 (z=0): z=719468, era=4, doe=135080, yoe=369, doy=306, mp=10, d=1, m=1,
    // and y goes from 1969 to 1970.
    z += 719468;
    // Each era is a 400-year cycle of 146097 days. Subtracting 146096 first makes the division
    // round down for negative days.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so mp 10 and 11 are January and February of the following
    // calendar year, which is why the year is incremented.
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// Standard ANSI foreground colours: magenta, blue, green, yellow and red.
std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    // Reached only for a value outside the five enumerators; the level is then written without a
    // colour.
    return "";
}

void append_value_text(std::string& out, const Field& f) {
    switch (f.kind) {
        case Field::Kind::Str: out += quoted(f.text); break;
        // Display texts are written unquoted, but a value (an error text, a
        // peer-supplied string) may carry a newline or an escape sequence;
        // escaping control characters keeps one record on one line, so no
        // value can start what looks like a record of its own, and keeps
        // terminal control sequences out of the log.
        case Field::Kind::Display: append_display_escaped(out, f.text); break;
        case Field::Kind::Bool: out += f.b ? "true" : "false"; break;
        case Field::Kind::U64: fmt::format_to(std::back_inserter(out), "{}", f.u); break;
        case Field::Kind::I64: fmt::format_to(std::back_inserter(out), "{}", f.i); break;
    }
}

void append_json_string(std::string& out, std::string_view s) {
    out.push_back('"');
    append_json_escaped(out, s);
    out.push_back('"');
}

}  // namespace

std::string format_timestamp(Timestamp t) {
    using namespace std::chrono;
    const std::int64_t us = t.time_since_epoch().count();
    // Division truncates toward zero, so earlier times need a borrow. For us=-1 it gives days=-1
    // and rem=86'399'999'999, which formats as 1969-12-31T23:59:59.999999Z.
    std::int64_t days = us / 86'400'000'000LL;
    std::int64_t rem = us % 86'400'000'000LL;
    if (rem < 0) {
        rem += 86'400'000'000LL;
        --days;
    }
    std::int64_t year;
    unsigned month, day;
    civil_from_days(days, year, month, day);
    // Years before year 0 cannot be written in this layout, so a placeholder is returned.
    if (year < 0) return "<unknown time>";
    const std::int64_t secs = rem / 1'000'000;
    const std::int64_t micros = rem % 1'000'000;
    // {:04} pads short years, so year 5 becomes "0005". Years of five or more digits get a leading
    // '+'.
    return fmt::format("{}{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", year >= 10000 ? "+" : "", year, month, day,
                       secs / 3600, secs / 60 % 60, secs % 60, micros);
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    // A value outside the enumerators is named as ERROR.
    return "ERROR";
}

std::string format_text_line(Timestamp t, Level level, std::string_view target, std::string_view message,
                             std::span<const Field> fields, bool styled) {
    std::string out;
    out.reserve(128 + message.size() + 32 * fields.size());
    const std::string time = format_timestamp(t);
    const std::string_view name = level_name(level);
    // Level names are right-aligned to five characters: " INFO" and " WARN" get one space, "ERROR"
    // gets none.
    const std::string_view pad = name.size() < 5 ? std::string_view("     ").substr(0, 5 - name.size()) : "";
    // Target and message are fixed texts of the program; they go through the
    // same control-character escaping as display values all the same.
    if (styled) {
        // Each styled part ends with its own reset, so no colour or dimming spills into the next
        // part.
        out += kDim;
        out += time;
        out += kReset;
        out += ' ';
        out += level_colour(level);
        out += pad;
        out += name;
        out += kReset;
        out += ' ';
        out += kDim;
        append_display_escaped(out, target);
        out += ':';
        out += kReset;
        out += ' ';
    } else {
        out += time;
        out += ' ';
        out += pad;
        out += name;
        out += ' ';
        append_display_escaped(out, target);
        out += ": ";
    }
    append_display_escaped(out, message);
    // Each field is written as " name=value"; the field name is escaped just like the values.
    for (const Field& f : fields) {
        out += ' ';
        if (styled) {
            out += kItalic;
            append_display_escaped(out, f.name);
            out += kReset;
            out += kDim;
            out += '=';
            out += kReset;
        } else {
            append_display_escaped(out, f.name);
            out += '=';
        }
        append_value_text(out, f);
    }
    out += '\n';
    return out;
}

std::string format_json_line(Timestamp t, Level level, std::string_view target, std::string_view message,
                             std::span<const Field> fields) {
    std::string out;
    out.reserve(128 + message.size() + 32 * fields.size());
    // Key order is timestamp, level, fields (with message first), then target.
    out += "{\"timestamp\":";
    append_json_string(out, format_timestamp(t));
    out += ",\"level\":";
    append_json_string(out, level_name(level));
    out += ",\"fields\":{\"message\":";
    append_json_string(out, message);
    for (const Field& f : fields) {
        out += ',';
        append_json_string(out, f.name);
        out += ':';
        switch (f.kind) {
            case Field::Kind::Str:
            // Here display values are escaped as JSON strings rather than with the text-line
            // escaping.
            case Field::Kind::Display: append_json_string(out, f.text); break;
            case Field::Kind::Bool: out += f.b ? "true" : "false"; break;
            case Field::Kind::U64: fmt::format_to(std::back_inserter(out), "{}", f.u); break;
            case Field::Kind::I64: fmt::format_to(std::back_inserter(out), "{}", f.i); break;
        }
    }
    out += "},\"target\":";
    append_json_string(out, target);
    out += "}\n";
    return out;
}

}  // namespace qc::log
