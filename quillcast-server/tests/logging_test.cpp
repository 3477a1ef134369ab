// The logger: filters, both line formats, escaping, styling and the write
// path, through the real formatter, a real Logger and real pipes.

#include "logging.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "json_reader.hpp"
#include "log_filter.hpp"
#include "log_format.hpp"

namespace {

using namespace std::chrono;
using qc::log::Field;
using qc::log::Level;
using qc::log::Timestamp;
using testing::HasSubstr;

// Sums the civil date and the time of day into a microsecond duration since the Unix epoch.
Timestamp at(year_month_day ymd, hours h = hours(0), minutes m = minutes(0), seconds s = seconds(0),
             microseconds us = microseconds(0)) {
    return Timestamp(sys_days(ymd).time_since_epoch() + h + m + s + us);
}

// Handed to every Logger through fixed_clock, so each written line carries this exact time and can
// be compared byte for byte.
const Timestamp kTime = at(year(2026) / 12 / 15, hours(23), minutes(58), seconds(46), microseconds(123456));
Timestamp fixed_clock() { return kTime; }

// The exact reason text shown for any value that is not a known level name or 0 to 5.
const std::string kBadLevel =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", or a "
    "number 0-5";

// ---------------------------------------------------------------------------
// Time

TEST(LogFormat, Timestamps) {
    // -1 µs rolls back to the last microsecond of 1969-12-31. Years above 9999 get a leading `+`,
    // and years below 1000 are zero-padded to four digits. Year 0 still formats, but year -1 falls
    // outside the range and yields "<unknown time>".
    const std::vector<std::pair<Timestamp, std::string>> cases = {
        {kTime, "2026-12-15T23:58:46.123456Z"},
        {Timestamp(microseconds(0)), "1970-01-01T00:00:00.000000Z"},
        {Timestamp(microseconds(-1)), "1969-12-31T23:59:59.999999Z"},
        {at(year(2024) / 2 / 29, hours(12), minutes(0), seconds(1), microseconds(7)), "2024-02-29T12:00:01.000007Z"},
        {at(year(2000) / 12 / 31, hours(23), minutes(59), seconds(59), microseconds(999999)),
         "2000-12-31T23:59:59.999999Z"},
        {at(year(9999) / 12 / 31), "9999-12-31T00:00:00.000000Z"},
        {at(year(10000) / 1 / 1), "+10000-01-01T00:00:00.000000Z"},
        {at(year(123) / 4 / 5), "0123-04-05T00:00:00.000000Z"},
        {at(year(0) / 1 / 1), "0000-01-01T00:00:00.000000Z"},
        {at(year(-1) / 12 / 31), "<unknown time>"},
    };
    for (const auto& [t, text] : cases) EXPECT_EQ(qc::log::format_timestamp(t), text);
}

// ---------------------------------------------------------------------------
// Text lines

std::string text_line(Level level, std::string_view target, std::string_view message, std::vector<Field> fields,
                      bool styled = false) {
    // Fixes the time to kTime so that cases differ only in level, target, message and fields.
    return qc::log::format_text_line(kTime, level, target, message, fields, styled);
}

TEST(LogFormat, TextLines) {
    struct Case {
        Level level;
        std::string_view target;
        std::string_view message;
        std::vector<Field> fields;
        std::string line;
    };
    // The level is right-aligned in five columns (" INFO", " WARN"), and the target ends in a
    // colon. str values are quoted, while display, boolean and number values are bare. u64 max and
    // a negative i64 are printed in full, and an empty str prints as "".
    const std::vector<Case> cases = {
        {Level::Info, qc::log::kTargetMain, "quillcast-server starting",
         {qc::log::display("ipc", "/run/x.sock"), qc::log::display("ws_bind", "0.0.0.0:6008"),
          qc::log::boolean("dict_available", true)},
         "2026-12-15T23:58:46.123456Z  INFO quillcast_server: quillcast-server starting ipc=/run/x.sock "
         "ws_bind=0.0.0.0:6008 dict_available=true\n"},
        {Level::Error, qc::log::kTargetMain, "task exited with error",
         {qc::log::str("task", "ws_server"), qc::log::display("err", "Address already in use (os error 98)")},
         "2026-12-15T23:58:46.123456Z ERROR quillcast_server: task exited with error task=\"ws_server\" "
         "err=Address already in use (os error 98)\n"},
        {Level::Warn, qc::log::kTargetIpc, "w", {qc::log::boolean("b", false)},
         "2026-12-15T23:58:46.123456Z  WARN quillcast_server::ipc_client: w b=false\n"},
        {Level::Debug, qc::log::kTargetWs, "subscriber send failed, closing",
         {qc::log::u64("n", 18446744073709551615ull), qc::log::i64("d", -42)},
         "2026-12-15T23:58:46.123456Z DEBUG quillcast_server::ws_server: subscriber send failed, closing "
         "n=18446744073709551615 d=-42\n"},
        {Level::Trace, "other::lib", "SIGINT received, shutting down", {},
         "2026-12-15T23:58:46.123456Z TRACE other::lib: SIGINT received, shutting down\n"},
        {Level::Info, qc::log::kTargetMain, "em \xE2\x80\x94 dash", {qc::log::str("s", "")},
         "2026-12-15T23:58:46.123456Z  INFO quillcast_server: em \xE2\x80\x94 dash s=\"\"\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(text_line(c.level, c.target, c.message, c.fields), c.line);
}

TEST(LogFormat, ValueEscaping) {
    struct Case {
        Field field;
        std::string written;
    };
    const std::vector<Case> cases = {
        // Plain strings: quoted, with escapes.
        {qc::log::str("v", "plain"), "\"plain\""},
        {qc::log::str("v", "say \"hi\" \\ there"), "\"say \\\"hi\\\" \\\\ there\""},
        {qc::log::str("v", "a\nb\rc\td"), "\"a\\nb\\rc\\td\""},
        {qc::log::str("v", std::string_view("nul\0", 4)), "\"nul\\0\""},
        {qc::log::str("v", "\x1b[31m\x7f"), "\"\\u{1b}[31m\\u{7f}\""},
        {qc::log::str("v", "c1 \xC2\x9B x"), "\"c1 \\u{9b} x\""},
        {qc::log::str("v", "caf\xC3\xA9 \xF0\x9F\x98\x80"), "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        {qc::log::str("v", "bad \xFF\xC3"), "\"bad \\xff\\xc3\""},
        // Display texts: unquoted, quotes and backslashes kept, control
        // characters escaped so a value never breaks the line.
        {qc::log::display("v", "say \"hi\" \\ there"), "say \"hi\" \\ there"},
        {qc::log::display("v", "a\nb\rc\td"), "a\\nb\\rc\\td"},
        {qc::log::display("v", "\x1b[2J\x07\x7f"), "\\u{1b}[2J\\u{7}\\u{7f}"},
        {qc::log::display("v", "path/\xFF.sock"), "path/\xEF\xBF\xBD.sock"},
        {qc::log::display("v", "caf\xC3\xA9"), "caf\xC3\xA9"},
    };
    for (const Case& c : cases) {
        const std::string line = text_line(Level::Info, "t", "m", {c.field});
        EXPECT_EQ(line, "2026-12-15T23:58:46.123456Z  INFO t: m v=" + c.written + "\n");
    }
}

TEST(LogFormat, DisplayValueCannotForgeARecord) {
    // A display value holding a newline followed by a whole fake record.
    const std::string forged = "eof\n2026-12-15T23:58:47.000000Z ERROR quillcast_server: task exited with error";
    for (bool styled : {false, true}) {
        const std::string line = text_line(Level::Warn, qc::log::kTargetIpc, "translator read failed",
                                           {qc::log::display("err", forged)}, styled);
        // The only newline is the final one. The embedded newline is escaped as \n, so the fake
        // record stays inside the err value, with or without styling.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        EXPECT_THAT(line, HasSubstr("err" + std::string(styled ? "\x1b[0m\x1b[2m=\x1b[0m" : "=") +
                                    "eof\\n2026-12-15T23:58:47.000000Z ERROR quillcast_server: task exited"));
    }
}

TEST(LogFormat, StyledTextLines) {
    // The standard SGR colour codes per level. The five-column padding stays inside the colour, as
    // in "\x1b[32m INFO".
    const std::vector<std::pair<Level, std::string>> colours = {
        {Level::Trace, "\x1b[35mTRACE"}, {Level::Debug, "\x1b[34mDEBUG"}, {Level::Info, "\x1b[32m INFO"},
        {Level::Warn, "\x1b[33m WARN"},  {Level::Error, "\x1b[31mERROR"},
    };
    for (const auto& [level, coloured] : colours) {
        // Styled layout: the timestamp and target are dim (2m), field names are italic (3m) and
        // `=` is dim, each followed by a reset. Values and the message are not styled.
        EXPECT_EQ(text_line(level, "quillcast_server", "quillcast-server starting",
                            {qc::log::display("ipc", "/run/x.sock"), qc::log::str("task", "metrics"),
                             qc::log::boolean("dict_available", true)},
                            true),
                  "\x1b[2m2026-12-15T23:58:46.123456Z\x1b[0m " + coloured +
                      "\x1b[0m \x1b[2mquillcast_server:\x1b[0m quillcast-server starting "
                      "\x1b[3mipc\x1b[0m\x1b[2m=\x1b[0m/run/x.sock "
                      "\x1b[3mtask\x1b[0m\x1b[2m=\x1b[0m\"metrics\" "
                      "\x1b[3mdict_available\x1b[0m\x1b[2m=\x1b[0mtrue\n");
    }
}

// ---------------------------------------------------------------------------
// JSON lines

TEST(LogFormat, JsonLines) {
    // JSON key order is timestamp, level, fields, target. The message is the first member of
    // fields, and the other fields follow in the order given.
    const std::vector<Field> startup = {qc::log::display("ipc", "/run/x.sock"),
                                        qc::log::display("ws_bind", "0.0.0.0:6008"),
                                        qc::log::boolean("dict_available", true)};
    EXPECT_EQ(qc::log::format_json_line(kTime, Level::Info, qc::log::kTargetMain, "quillcast-server starting", startup),
              "{\"timestamp\":\"2026-12-15T23:58:46.123456Z\",\"level\":\"INFO\",\"fields\":{\"message\":"
              "\"quillcast-server starting\",\"ipc\":\"/run/x.sock\",\"ws_bind\":\"0.0.0.0:6008\","
              "\"dict_available\":true},\"target\":\"quillcast_server\"}\n");
    // Numbers and booleans become JSON literals; str values become JSON strings.
    const std::vector<Field> numbers = {qc::log::u64("consecutive_failures", 3), qc::log::i64("d", -7),
                                        qc::log::str("task", "ipc_client"), qc::log::boolean("f", false)};
    EXPECT_EQ(qc::log::format_json_line(kTime, Level::Warn, qc::log::kTargetIpc, "m", numbers),
              "{\"timestamp\":\"2026-12-15T23:58:46.123456Z\",\"level\":\"WARN\",\"fields\":{\"message\":\"m\","
              "\"consecutive_failures\":3,\"d\":-7,\"task\":\"ipc_client\",\"f\":false},"
              "\"target\":\"quillcast_server::ipc_client\"}\n");
    EXPECT_EQ(qc::log::format_json_line(kTime, Level::Error, "t", "e", {}),
              "{\"timestamp\":\"2026-12-15T23:58:46.123456Z\",\"level\":\"ERROR\",\"fields\":{\"message\":\"e\"},"
              "\"target\":\"t\"}\n");
}

// Awkward strings must come back unchanged through a real JSON reader (bytes
// that are not UTF-8 come back as U+FFFD).
TEST(LogFormat, JsonStringsRoundTrip) {
    // Each input goes through both a str and a display field. Both must decode to the expected
    // text, and invalid UTF-8 comes back as U+FFFD.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"quote \" backslash \\ slash /", "quote \" backslash \\ slash /"},
        {"lines\n\r\t\b\f end", "lines\n\r\t\b\f end"},
        {std::string("ctl \x01\x1b\x1f\x7f", 8), std::string("ctl \x01\x1b\x1f\x7f", 8)},
        {std::string("nul\0x", 5), std::string("nul\0x", 5)},
        {"em \xE2\x80\x94 \xF0\x9F\x98\x80", "em \xE2\x80\x94 \xF0\x9F\x98\x80"},
        {"bad \xFF end", "bad \xEF\xBF\xBD end"},
    };
    for (const auto& [in, out] : cases) {
        const std::string line =
            qc::log::format_json_line(kTime, Level::Info, "t", "m", std::vector<Field>{qc::log::str("s", in),
                                                                                        qc::log::display("d", in)});
        ASSERT_EQ(line.find('\n'), line.size() - 1);
        // Every byte below 0x20 must be escaped, so the newline that ends the record is the only
        // line break in the output.
        for (char c : line.substr(0, line.size() - 1)) {
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << line;
        }
        qc::JsonValue v;
        std::string error;
        ASSERT_TRUE(qc::parse_json_value(line, v, error)) << error << "\n" << line;
        // std::get throws if the top level is not an object, which fails the test. The object is
        // searched for "fields" by key because it is iterated as pairs.
        const auto& top = std::get<qc::JsonValue::Object>(v.v);
        const qc::JsonValue* fields = nullptr;
        for (const auto& [k, val] : top) {
            if (k == "fields") fields = &val;
        }
        ASSERT_NE(fields, nullptr);
        std::map<std::string, std::string> got;
        for (const auto& [k, val] : std::get<qc::JsonValue::Object>(fields->v)) got[k] = std::get<std::string>(val.v);
        EXPECT_EQ(got["s"], out);
        EXPECT_EQ(got["d"], out);
        EXPECT_EQ(got["message"], "m");
    }
}

// ---------------------------------------------------------------------------
// Filters

struct FilterCase {
    // nullptr stands for an unset variable. The empty string is a separate case, which an unset
    // variable cannot express.
    const char* override_env;  // QUILLCAST_LOG, nullptr when unset
    std::string level;         // the `level` setting
    // Target mapped to the expected maximum level: 0 is off, then 1 error, 2 warn, 3 info, 4
    // debug, 5 trace.
    std::map<std::string, int> max;
    // The exact messages for directives that are dropped, in order.
    std::vector<std::string> ignored;
};

const std::string kMain(qc::log::kTargetMain);
const std::string kIpc(qc::log::kTargetIpc);
const std::string kWs(qc::log::kTargetWs);

std::vector<FilterCase> filter_cases() {
    // Level names ignore case. target=level applies to that target and its `::` children, not to
    // names that only share a prefix (ws_serverx stays 3). With no bare level, unmatched targets
    // are off. Among directives for the same target, the later one wins. An empty setting means
    // error (1). Bad directives are reported and skipped; a trailing newline is trimmed and
    // control characters are escaped in the report.
    return {
        {nullptr, "info", {{kMain, 3}, {kIpc, 3}, {kWs, 3}, {"other", 3}}, {}},
        {nullptr, "debug", {{kMain, 4}, {kWs, 4}}, {}},
        {nullptr, "warn", {{kMain, 2}, {kIpc, 2}}, {}},
        {nullptr, "ERROR", {{kMain, 1}}, {}},
        {nullptr, "Trace", {{kMain, 5}, {"x", 5}}, {}},
        {nullptr, "off", {{kMain, 0}, {"x", 0}}, {}},
        {nullptr, "0", {{kMain, 0}}, {}},
        {nullptr, "2", {{kMain, 2}}, {}},
        {nullptr, "5", {{kWs, 5}}, {}},
        {nullptr, "info,quillcast_server::ws_server=debug",
         {{kMain, 3},
          {kIpc, 3},
          {kWs, 4},
          {"quillcast_server::ws_server::conn", 4},
          {"quillcast_server::ws_serverx", 3},
          {"other", 3}},
         {}},
        {nullptr, "quillcast_server=trace",
         {{kMain, 5}, {kIpc, 5}, {kWs, 5}, {"quillcast_serverx", 0}, {"other", 0}, {"quillcast", 0}},
         {}},
        {nullptr, "warn,quillcast_server=debug,quillcast_server::ipc_client=off",
         {{kMain, 4}, {kIpc, 0}, {"quillcast_server::ipc_client::frames", 0}, {kWs, 4}, {"other", 2}},
         {}},
        {nullptr, " info , , quillcast_server = 4 ,", {{kMain, 4}, {kIpc, 4}, {"other", 3}}, {}},
        {nullptr, "info,debug", {{kMain, 4}}, {}},
        {nullptr, "quillcast_server=error,quillcast_server=debug", {{kMain, 4}, {"other", 0}}, {}},
        {nullptr, "info,bogus=verbose", {{kMain, 3}, {"bogus", 3}}, {"ignoring `bogus=verbose`: " + kBadLevel}},
        {nullptr, "", {{kMain, 1}, {kWs, 1}, {"other", 1}}, {}},
        {nullptr, ",,", {{kMain, 1}}, {}},
        {nullptr, "verbose", {{kMain, 1}}, {"ignoring `verbose`: " + kBadLevel}},
        {nullptr, "6,=info,a=b=c,a[x]=info,a b=info,a=,debug",
         {{kMain, 4}, {"a", 4}},
         {"ignoring `6`: " + kBadLevel, "ignoring `=info`: invalid filter directive: empty target",
          "ignoring `a=b=c`: invalid filter directive: more than one `=`",
          "ignoring `a[x]=info`: invalid filter directive: span and field filters are not supported",
          "ignoring `a b=info`: invalid filter directive: target contains whitespace",
          "ignoring `a=`: " + kBadLevel}},
        {nullptr, "x=y\n", {{kMain, 1}}, {"ignoring `x=y`: " + kBadLevel}},
        {nullptr, "x=\x1b[2J", {{kMain, 1}}, {"ignoring `x=\\u{1b}[2J`: " + kBadLevel}},
        // The override replaces `level` only when the whole value is valid.
        {"error", "info", {{kMain, 1}, {kWs, 1}}, {}},
        {"quillcast_server::ws_server=trace", "info", {{kWs, 5}, {kMain, 0}, {kIpc, 0}}, {}},
        {"", "debug", {{kMain, 4}}, {}},
        {",", "debug", {{kMain, 4}}, {}},
        {"debug,bogus", "warn", {{kMain, 2}}, {}},
        {"bogus", "info,x=y", {{kMain, 3}}, {"ignoring `x=y`: " + kBadLevel}},
        {"\xFF", "warn", {{kMain, 2}}, {}},
        {"trace", "nonsense", {{kMain, 5}}, {}},
    };
}

TEST(LogFilter, Table) {
    for (const FilterCase& c : filter_cases()) {
        SCOPED_TRACE("override=" + std::string(c.override_env ? c.override_env : "(unset)") + " level=" + c.level);
        std::vector<std::string> ignored;
        // choose_filter is exercised directly: the override, then the level setting, with dropped
        // directives collected into `ignored`.
        const qc::log::Filter f = qc::log::choose_filter(c.override_env, c.level, ignored);
        EXPECT_EQ(ignored, c.ignored);
        for (const auto& [target, max] : c.max) EXPECT_EQ(f.max_level(target), max) << target;
    }
}

// The Logger answers exactly as its filter does, also for the three targets
// it precomputes, for every level.
TEST(LogFilter, LoggerEnabledAgreesWithFilter) {
    // The same table through a Logger with fd -1, where nothing is written. enabled() must match
    // max_level for every level 1 to 5, for the precomputed targets as well as for any other.
    for (const FilterCase& c : filter_cases()) {
        SCOPED_TRACE("override=" + std::string(c.override_env ? c.override_env : "(unset)") + " level=" + c.level);
        qc::Logging settings;
        settings.level = c.level;
        // The Environment is the QUILLCAST_LOG override followed by NO_COLOR, as the other Logger
        // tests use it.
        const qc::log::Logger logger(settings, {c.override_env, nullptr}, -1, &fixed_clock);
        EXPECT_EQ(logger.ignored(), c.ignored);
        for (const auto& [target, max] : c.max) {
            for (int l = 1; l <= 5; ++l) {
                EXPECT_EQ(logger.enabled(static_cast<Level>(l), target), l <= max) << target << " level " << l;
            }
        }
    }
}

TEST(LogFilter, StrictParseNeedsEveryPiece) {
    // Strict parsing requires every non-empty piece to be valid. A trailing empty piece is allowed
    // ("info,"), but text with no directive at all is rejected.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"info", true},     {"a=debug,warn", true}, {"info,", true},  {"", false},
        {" , ", false},     {"info,bogus", false},  {"x=9", false},   {"=info", false},
        {"INFO,A::B=Off", true},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(qc::log::parse_filter_strict(text).has_value(), valid) << text;
    }
}

// ---------------------------------------------------------------------------
// The Logger writing to a real pipe

class Pipe {
public:
    Pipe() {
        // The tests cannot run without a pipe, so failure aborts the process.
        if (::pipe2(fds_, O_CLOEXEC) != 0) std::abort();
    }
    // Each end is set to -1 once closed, so an end already closed by drain() or close_read() is
    // not closed twice.
    ~Pipe() {
        close_read();
        close_write();
    }
    int write_fd() const { return fds_[1]; }
    void close_write() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }
    void close_read() {
        if (fds_[0] >= 0) ::close(fds_[0]);
        fds_[0] = -1;
    }
    // The pipe's own write end must be closed first, or read_all() would block forever waiting for
    // EOF.
    std::string drain() {
        close_write();
        return read_all();
    }
    // Reads until every write end is closed.
    std::string read_all() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

private:
    int fds_[2];
};

std::string logged(const qc::Logging& settings, const qc::log::Environment& env) {
    // Nothing reads until drain(), so both short records sit in the pipe buffer in the meantime.
    Pipe pipe;
    {
        // The Logger is scoped so that it is destroyed before the pipe is drained.
        const qc::log::Logger logger(settings, env, pipe.write_fd(), &fixed_clock);
        logger.write(Level::Info, qc::log::kTargetMain, "quillcast-server starting",
                     std::vector<Field>{qc::log::display("ipc", "/run/x.sock"),
                                        qc::log::display("ws_bind", "0.0.0.0:6008"),
                                        qc::log::boolean("dict_available", true)});
        // At the default level this DEBUG record is not written, which is why the expected outputs
        // contain only the INFO line.
        logger.write(Level::Debug, qc::log::kTargetWs, "subscriber send failed, closing", {});
    }
    return pipe.drain();
}

TEST(Logger, FormatAndStylingChoice) {
    const std::string plain =
        "2026-12-15T23:58:46.123456Z  INFO quillcast_server: quillcast-server starting ipc=/run/x.sock "
        "ws_bind=0.0.0.0:6008 dict_available=true\n";
    const std::string styled =
        "\x1b[2m2026-12-15T23:58:46.123456Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mquillcast_server:\x1b[0m "
        "quillcast-server starting \x1b[3mipc\x1b[0m\x1b[2m=\x1b[0m/run/x.sock "
        "\x1b[3mws_bind\x1b[0m\x1b[2m=\x1b[0m0.0.0.0:6008 \x1b[3mdict_available\x1b[0m\x1b[2m=\x1b[0mtrue\n";
    const std::string json =
        "{\"timestamp\":\"2026-12-15T23:58:46.123456Z\",\"level\":\"INFO\",\"fields\":{\"message\":"
        "\"quillcast-server starting\",\"ipc\":\"/run/x.sock\",\"ws_bind\":\"0.0.0.0:6008\","
        "\"dict_available\":true},\"target\":\"quillcast_server\"}\n";
    struct Case {
        std::string format;
        const char* no_color;
        std::string output;
    };
    // Only lowercase "json" selects JSON; "JSON", "Json" and "" all fall back to text. Text is
    // styled when NO_COLOR is unset or empty, and plain for any non-empty value, "0" included.
    // JSON is never styled.
    const std::vector<Case> cases = {
        {"pretty", nullptr, styled}, {"pretty", "", styled},   {"pretty", "1", plain},
        {"pretty", "0", plain},      {"JSON", "1", plain},     {"Json", nullptr, styled},
        {"", "yes", plain},          {"json", nullptr, json},  {"json", "", json},
        {"json", "1", json},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format + " NO_COLOR=" + (c.no_color ? std::string("'") + c.no_color + "'" : "(unset)"));
        qc::Logging settings;
        settings.format = c.format;
        EXPECT_EQ(logged(settings, {nullptr, c.no_color}), c.output);
    }
}

TEST(Logger, LevelDecidesWhatIsWritten) {
    struct Case {
        std::string level;
        const char* override_env;
        bool startup;  // INFO on quillcast_server
        bool debug;    // DEBUG on quillcast_server::ws_server
    };
    // A valid override replaces the whole level setting: "error" hides the INFO start record, and
    // a ws_server-only override turns main off. An empty override is ignored.
    const std::vector<Case> cases = {
        {"info", nullptr, true, false},  {"debug", nullptr, true, true}, {"warn", nullptr, false, false},
        {"info", "error", false, false}, {"info", "", true, false},      {"warn", "quillcast_server::ws_server=debug", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        qc::Logging settings;
        settings.level = c.level;
        // NO_COLOR is "1" so that the plain "DEBUG target:" text can be found without SGR codes in
        // between.
        const std::string out = logged(settings, {c.override_env, "1"});
        EXPECT_EQ(out.find("quillcast-server starting") != std::string::npos, c.startup) << out;
        EXPECT_EQ(out.find("DEBUG quillcast_server::ws_server: subscriber send failed, closing\n") != std::string::npos,
                  c.debug)
            << out;
    }
}

// Many threads writing long records at once: every line arrives whole.
TEST(Logger, ConcurrentWritersNeverInterleave) {
    // Writes run to 800 records of over 10 KB each, more than a pipe holds, so a reader thread
    // must drain concurrently or the writers would block.
    Pipe pipe;
    std::string collected;
    qc::Logging settings;
    settings.format = "json";
    const qc::log::Logger logger(settings, {nullptr, nullptr}, pipe.write_fd(), &fixed_clock);
    constexpr int kThreads = 4;
    constexpr int kRecords = 200;
    // Records larger than the pipe's atomic write size could interleave unless the logger
    // serialises whole records itself.
    const std::string big(10000, 'x');  // several records exceed what a pipe write keeps atomic
    std::thread drain([&] { collected = pipe.read_all(); });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kRecords; ++i) {
                logger.write(Level::Info, qc::log::kTargetWs, "m",
                             std::vector<Field>{qc::log::u64("thread", static_cast<std::uint64_t>(t)),
                                                qc::log::u64("i", static_cast<std::uint64_t>(i)),
                                                qc::log::display("pad", big)});
            }
        });
    }
    for (auto& w : writers) w.join();
    pipe.close_write();
    drain.join();
    std::set<std::pair<int, int>> seen;
    std::size_t start = 0;
    while (start < collected.size()) {
        const std::size_t nl = collected.find('\n', start);
        ASSERT_NE(nl, std::string::npos);
        const std::string line = collected.substr(start, nl - start + 1);
        qc::JsonValue v;
        std::string error;
        ASSERT_TRUE(qc::parse_json_value(line, v, error)) << error;
        int t = -1, i = -1;
        // The pattern skips three comma-ended pieces: `{"timestamp":"…"`, `"level":"INFO"` and
        // `"fields":{"message":"m"`. It then reads the thread and i values; the timestamp contains
        // no comma, so the skips line up.
        ASSERT_EQ(std::sscanf(line.c_str(), "%*[^,],%*[^,],%*[^,],\"thread\":%d,\"i\":%d", &t, &i), 2) << line;
        seen.insert({t, i});
        start = nl + 1;
    }
    // 800 distinct (thread, i) pairs, each from a line that parses as JSON, means no record was
    // lost, split or merged.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecords));
}

// A write that fails loses the record, says so on standard error, and the
// logger keeps working.
TEST(Logger, FailedWriteIsReportedAndSurvived) {
    // With SIGPIPE ignored, writing to a pipe that has no reader fails with EPIPE instead of
    // killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    Pipe pipe;
    pipe.close_read();
    const qc::log::Logger logger(qc::Logging{}, {nullptr, "1"}, pipe.write_fd(), &fixed_clock);
    testing::internal::CaptureStderr();
    logger.write(Level::Info, qc::log::kTargetMain, "lost", {});
    logger.write(Level::Info, qc::log::kTargetMain, "lost too", {});
    // One stderr line per failed record: both writes fail and both are reported, so the first
    // failure does not stop the logger.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quillcast-server: failed to write log record: Broken pipe (os error 32)\n"
              "quillcast-server: failed to write log record: Broken pipe (os error 32)\n");

    // A Logger on fd -1 fails each write with EBADF and reports it the same way.
    const qc::log::Logger closed(qc::Logging{}, {nullptr, "1"}, -1, &fixed_clock);
    testing::internal::CaptureStderr();
    closed.write(Level::Error, qc::log::kTargetMain, "nowhere", {});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quillcast-server: failed to write log record: Bad file descriptor (os error 9)\n");
}

// The process-wide logger. Installing is once per process, so each case runs
// in a forked child and reports through a pipe the parent reads.
class GlobalLoggerDeathTest : public testing::Test {
protected:
    // The "fast" style forks without re-running the binary, so the child inherits the pipes and
    // the not-yet-installed global logger.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_F(GlobalLoggerDeathTest, InstalledLoggerFiltersAndWrites) {
    Pipe out;
    auto child = [&] {
        qc::Logging settings;
        settings.level = "info,bogus=verbose";
        // The invalid bogus=verbose directive is reported on stderr at install; the parent
        // compares that line exactly.
        qc::log::install(settings, {nullptr, "1"}, out.write_fd(), &fixed_clock);
        if (!qc::log::enabled(Level::Info, qc::log::kTargetMain) || qc::log::enabled(Level::Debug, qc::log::kTargetWs)) {
            // Exit code 3 marks a filter mismatch, apart from a clean exit (0). _Exit leaves out
            // destructors and atexit handlers in the child.
            std::_Exit(3);
        }
        qc::log::info(qc::log::kTargetMain, "quillcast-server starting", {qc::log::boolean("dict_available", true)});
        qc::log::debug(qc::log::kTargetWs, "subscriber send failed, closing");
        qc::log::warn(qc::log::kTargetIpc, "w", {qc::log::str("path", "/p")});
        qc::log::error("other", "e");
        qc::log::trace(qc::log::kTargetMain, "t");
        std::_Exit(0);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), testing::StrEq("ignoring `bogus=verbose`: " + kBadLevel + "\n"));
    // Only INFO and above are written, under the bare info level; "other" gets that level too. The
    // debug and trace records are dropped.
    EXPECT_EQ(out.drain(),
              "2026-12-15T23:58:46.123456Z  INFO quillcast_server: quillcast-server starting dict_available=true\n"
              "2026-12-15T23:58:46.123456Z  WARN quillcast_server::ipc_client: w path=\"/p\"\n"
              "2026-12-15T23:58:46.123456Z ERROR other: e\n");
}

TEST_F(GlobalLoggerDeathTest, NothingIsWrittenBeforeInstall) {
    auto child = [] {
        // Before install, nothing is enabled and error() writes nothing, not even to stderr.
        const bool any = qc::log::enabled(Level::Error, qc::log::kTargetMain);
        qc::log::error(qc::log::kTargetMain, "dropped");
        std::_Exit(any ? 1 : 0);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), testing::IsEmpty());
}

TEST_F(GlobalLoggerDeathTest, SecondInstallIsFatal) {
    auto child = [] {
        ::setenv("NO_COLOR", "1", 1);
        // The single-argument install takes the real environment, so NO_COLOR is set just before
        // it.
        qc::log::install(qc::Logging{});
        qc::log::install(qc::Logging{});
        std::_Exit(0);
    };
    // Any ending other than a clean exit with status 0 counts, including death by a signal. Stderr
    // must hold exactly the fatal message.
    EXPECT_EXIT(child(), [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); },
                testing::StrEq("Unable to install global subscriber\n"));
}

}  // namespace
