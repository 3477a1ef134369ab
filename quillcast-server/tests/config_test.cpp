// Command line and configuration file: every case goes through the real
// entry points (load_config on files on disk, parse_command_line on argv).

#include "config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

namespace {

// Owns a fresh directory under /tmp for one test: made on construction, removed with all its
// contents on destruction, so no case sees files left by another test.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the trailing XXXXXX in place, so the template must be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/quillcast-config-XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        // Without a directory none of the file cases can run, so the whole test binary stops here
        // rather than failing later on writes.
        if (d == nullptr) std::abort();
        path_ = d;
    }
    // Removal goes through the shell with the path in single quotes; the path comes from the fixed
    // template, which holds no quote. The exit status is ignored, so a failed cleanup never fails
    // a test.
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }
    // Stores content byte for byte in binary mode, so CR LF endings and stray bytes reach the
    // loader unchanged. The temporary stream is closed at the end of its full expression, before
    // the path is returned, so the file is complete when load_config opens it.
    std::string write(const std::string& name, const std::string& content) const {
        const std::string p = path_ + "/" + name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

private:
    // Absolute directory path from mkdtemp; every file that write creates lies directly inside it.
    std::string path_;
};

// Every member, so a case that expects success checks all values at once.
std::string show(const qc::Config& c) {
    // Strings are appended unquoted, so a value with spaces such as " /x " shows as doubled spaces
    // around the path in the expected text.
    return "ipc_socket_path=" + c.server.ipc_socket_path + " ws_bind=" + c.server.ws_bind +
           " max_subscribers=" + std::to_string(c.server.max_subscribers) +
           " per_subscriber_buffer=" + std::to_string(c.server.per_subscriber_buffer) +
           " metrics.bind=" + c.server.metrics.bind + " level=" + c.logging.level + " format=" + c.logging.format;
}

const std::string kMinimal = "[server]\nipc_socket_path = \"/run/t.sock\"\nws_bind = \"0.0.0.0:6008\"\n";
const std::string kMinimalLoaded =
    "ipc_socket_path=/run/t.sock ws_bind=0.0.0.0:6008 max_subscribers=100 per_subscriber_buffer=1000 "
    "metrics.bind=127.0.0.1:9002 level=info format=pretty";

// One file text with its expected outcome; a non-empty loaded means success and cause is then
// empty, otherwise cause holds the whole expected report.
struct FileCase {
    const char* name;
    std::string text;
    std::string loaded;  // show() of the result, empty when the load must fail
    std::string cause;   // the one cause text when it fails
};

std::vector<FileCase> file_cases() {
    return {
        {"minimal_takes_every_default", kMinimal, kMinimalLoaded, ""},
        {"every_member_set",
         "[server]\nipc_socket_path = \"@abstract\"\nws_bind = \"[::]:1\"\nmax_subscribers = 7\n"
         "per_subscriber_buffer = 5000\n[server.metrics]\nbind = \"0.0.0.0:9\"\n"
         "[logging]\nlevel = \"debug,quillcast_server::ws_server=trace\"\nformat = \"json\"\n",
         "ipc_socket_path=@abstract ws_bind=[::]:1 max_subscribers=7 per_subscriber_buffer=5000 "
         "metrics.bind=0.0.0.0:9 level=debug,quillcast_server::ws_server=trace format=json",
         ""},
        {"zero_integers_and_largest_integer",
         kMinimal + "max_subscribers = 0\nper_subscriber_buffer = 9223372036854775807\n",
         "ipc_socket_path=/run/t.sock ws_bind=0.0.0.0:6008 max_subscribers=0 "
         "per_subscriber_buffer=9223372036854775807 metrics.bind=127.0.0.1:9002 level=info format=pretty",
         ""},
        {"values_kept_exactly_as_written",
         "[server]\nipc_socket_path = \" /x \"\nws_bind = \"not an address\"\n[logging]\nlevel = \"\"\n"
         "format = \"JSON\"\n",
         "ipc_socket_path= /x  ws_bind=not an address max_subscribers=100 per_subscriber_buffer=1000 "
         "metrics.bind=127.0.0.1:9002 level= format=JSON",
         ""},
        {"top_level_metrics_table_is_not_server_metrics", kMinimal + "[metrics]\nbind = \"1.2.3.4:5\"\n",
         kMinimalLoaded, ""},
        {"empty_metrics_and_logging_tables_give_defaults", kMinimal + "[server.metrics]\n[logging]\n", kMinimalLoaded,
         ""},
        {"unknown_keys_and_tables_ignored_whatever_their_type",
         "colour = [1, \"x\"]\n[server]\nipc_socket_path = \"/run/t.sock\"\nws_bind = \"0.0.0.0:6008\"\n"
         "colour = 1\n[server.metrics]\nextra = 1979-05-27\n[logging]\nextra = true\n[other]\nx = { y = 1 }\n",
         kMinimalLoaded, ""},
        {"inline_and_dotted_tables",
         "server = { ipc_socket_path = \"/run/t.sock\", ws_bind = \"0.0.0.0:6008\" }\nlogging.level = \"warn\"\n",
         "ipc_socket_path=/run/t.sock ws_bind=0.0.0.0:6008 max_subscribers=100 per_subscriber_buffer=1000 "
         "metrics.bind=127.0.0.1:9002 level=warn format=pretty",
         ""},
        {"byte_order_mark_skipped", "\xEF\xBB\xBF" + kMinimal, kMinimalLoaded, ""},
        {"crlf_line_ends", "[server]\r\nipc_socket_path = \"/run/t.sock\"\r\nws_bind = \"0.0.0.0:6008\"\r\n",
         kMinimalLoaded, ""},

        {"empty_file", "", "",
         "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `server`\n"},
        {"only_other_tables", "[logging]\nlevel = \"info\"\n", "",
         "TOML parse error at line 1, column 1\n  |\n1 | [logging]\n  | ^\nmissing field `server`\n"},
        {"missing_ws_bind", "[server]\nipc_socket_path = \"a\"\n", "",
         "TOML parse error at line 1, column 1\n  |\n1 | [server]\n  | ^^^^^^^^\nmissing field `ws_bind`\n"},
        {"missing_ipc_socket_path", "# c\n[server]\nws_bind = \"a\"\n", "",
         "TOML parse error at line 2, column 1\n  |\n2 | [server]\n  | ^^^^^^^^\nmissing field `ipc_socket_path`\n"},
        {"missing_field_in_inline_table", "server = { ipc_socket_path = \"a\" }\n", "",
         "TOML parse error at line 1, column 10\n  |\n1 | server = { ipc_socket_path = \"a\" }\n"
         "  |          ^^^^^^^^^^^^^^^^^^^^^^^^^\nmissing field `ws_bind`\n"},
        {"negative_integer", kMinimal + "max_subscribers = -1\n", "",
         "TOML parse error at line 4, column 19\n  |\n4 | max_subscribers = -1\n  |                   ^^\n"
         "invalid value: integer `-1`, expected usize\n"},
        {"string_for_integer", kMinimal + "max_subscribers = \"10\"\n", "",
         "TOML parse error at line 4, column 19\n  |\n4 | max_subscribers = \"10\"\n  |                   ^^^^\n"
         "invalid type: string \"10\", expected usize\n"},
        {"string_found_is_shown_escaped", kMinimal + "per_subscriber_buffer = \"a\\\"b\\n\\u001b\"\n", "",
         "TOML parse error at line 4, column 25\n  |\n4 | per_subscriber_buffer = \"a\\\"b\\n\\u001b\"\n"
         "  |                         ^^^^^^^^^^^^^^\n"
         "invalid type: string \"a\\\"b\\n\\u{1b}\", expected usize\n"},
        {"float_for_integer", kMinimal + "per_subscriber_buffer = 2.0\n", "",
         "TOML parse error at line 4, column 25\n  |\n4 | per_subscriber_buffer = 2.0\n  |                         ^^^\n"
         "invalid type: floating point `2.0`, expected usize\n"},
        {"integer_for_path", "[server]\nipc_socket_path = 5\nws_bind = \"a\"\n", "",
         "TOML parse error at line 2, column 19\n  |\n2 | ipc_socket_path = 5\n  |                   ^\n"
         "invalid type: integer `5`, expected path string\n"},
        {"boolean_for_string", "[server]\nipc_socket_path = \"a\"\nws_bind = true\n", "",
         "TOML parse error at line 3, column 11\n  |\n3 | ws_bind = true\n  |           ^^^^\n"
         "invalid type: boolean `true`, expected a string\n"},
        {"float_for_metrics_bind", kMinimal + "[server.metrics]\nbind = 1.5\n", "",
         "TOML parse error at line 5, column 8\n  |\n5 | bind = 1.5\n  |        ^^^\n"
         "invalid type: floating point `1.5`, expected a string\n"},
        {"datetime_for_level", kMinimal + "[logging]\nlevel = 1979-05-27\n", "",
         "TOML parse error at line 5, column 9\n  |\n5 | level = 1979-05-27\n  |         ^^^^^^^^^^\n"
         "invalid type: datetime, expected a string\n"},
        {"array_for_string", "[server]\nipc_socket_path = \"a\"\nws_bind = [1]\n", "",
         "TOML parse error at line 3, column 11\n  |\n3 | ws_bind = [1]\n  |           ^^^\n"
         "invalid type: sequence, expected a string\n"},
        {"table_for_string", "[server]\nipc_socket_path = {}\nws_bind = \"a\"\n", "",
         "TOML parse error at line 2, column 19\n  |\n2 | ipc_socket_path = {}\n  |                   ^^\n"
         "invalid type: map, expected path string\n"},
        {"integer_for_server_table", "server = 5\n", "",
         "TOML parse error at line 1, column 10\n  |\n1 | server = 5\n  |          ^\n"
         "invalid type: integer `5`, expected struct Server\n"},
        {"string_for_metrics_table", "[server]\nipc_socket_path = \"a\"\nws_bind = \"b\"\nmetrics = \"x\"\n", "",
         "TOML parse error at line 4, column 11\n  |\n4 | metrics = \"x\"\n  |           ^^^\n"
         "invalid type: string \"x\", expected struct Metrics\n"},
        {"array_of_tables_for_logging", "[[logging]]\n" + kMinimal, "",
         "TOML parse error at line 1, column 1\n  |\n1 | [[logging]]\n  | ^^^^^^^^^^^\n"
         "invalid type: sequence, expected struct Logging\n"},
        {"first_fault_in_the_file_is_reported",
         "[logging]\nformat = 1\n[server]\nipc_socket_path = 2\nws_bind = \"b\"\n", "",
         "TOML parse error at line 2, column 10\n  |\n2 | format = 1\n  |          ^\n"
         "invalid type: integer `1`, expected a string\n"},
        {"type_fault_before_missing_field", "[server]\nmax_subscribers = -5\n", "",
         "TOML parse error at line 2, column 19\n  |\n2 | max_subscribers = -5\n  |                   ^^\n"
         "invalid value: integer `-5`, expected usize\n"},
        {"duplicate_key_is_a_syntax_error", kMinimal + "ws_bind = \"again\"\n", "",
         "TOML parse error at line 4, column 11\n  |\n4 | ws_bind = \"again\"\n  |           ^\n"
         "Error while parsing key-value pair: cannot redefine existing string 'ws_bind'\n"},
        {"unterminated_table_header", "[server\nx = 1\n", "",
         "TOML parse error at line 1, column 8\n  |\n1 | [server\n  |        ^\n"
         "Error while parsing table header: expected ']', saw '\\n'\n"},
        {"gutter_widens_with_the_line_number", std::string(9, '\n') + "[server]\nws_bind = \"a\"\n", "",
         "TOML parse error at line 10, column 1\n   |\n10 | [server]\n   | ^^^^^^^^\n"
         "missing field `ipc_socket_path`\n"},
    };
}

// Each case is written to its own file and loaded by path through the real entry point. An ASSERT
// inside the loop ends the whole test at the first case that gets the wrong alternative, and
// SCOPED_TRACE names that case.
TEST(LoadConfig, FileTable) {
    TempDir dir;
    for (const FileCase& c : file_cases()) {
        SCOPED_TRACE(c.name);
        // The file is named after the case, so every case gets a distinct path, and the message
        // check below depends on that exact path.
        const std::string path = dir.write(std::string(c.name) + ".toml", c.text);
        auto result = qc::load_config(path);
        if (c.loaded.empty()) {
            // The streamed text is only built when the assertion fails, that is when the result
            // holds a Config, so std::get does not throw here.
            ASSERT_TRUE(std::holds_alternative<qc::Error>(result)) << show(std::get<qc::Config>(result));
            const auto& err = std::get<qc::Error>(result);
            // The message is the fixed prefix followed by the path exactly as it was passed in;
            // the parser's report goes only into causes.
            EXPECT_EQ(err.message, "load config from " + path);
            ASSERT_EQ(err.causes.size(), 1u);
            EXPECT_EQ(err.causes[0], c.cause);
        } else {
            ASSERT_TRUE(std::holds_alternative<qc::Config>(result)) << std::get<qc::Error>(result).causes.at(0);
            EXPECT_EQ(show(std::get<qc::Config>(result)), c.loaded);
        }
    }
}

// Failures that happen while reading, before any TOML parsing: a missing file, a directory,
// content that is not valid UTF-8, an unencodable name and an empty path. Operating-system causes
// end with the errno number in parentheses.
TEST(LoadConfig, ReadFailures) {
    TempDir dir;
    struct Case {
        std::string path;
        std::string message;
        std::string cause;
    };
    // Three files put bytes that are not valid UTF-8 either after or before otherwise valid
    // content; all three are rejected as a whole with the same cause rather than parsed up to the
    // bad bytes.
    const std::string bad_utf8 = dir.write("latin1.toml", kMinimal + "# caf\xE9\n");
    const std::string overlong = dir.write("overlong.toml", "# \xC0\xAF\n" + kMinimal);
    const std::string surrogate = dir.write("surrogate.toml", "# \xED\xA0\x80\n" + kMinimal);
    // Never written, so opening it fails with not-found; the case checks only how the name appears
    // in the message.
    const std::string odd_name = dir.path() + "/odd\xFF\xC3(.toml";
    // The empty path gives the bare prefix as the message and a not-found cause, not a separate
    // error.
    const std::vector<Case> cases = {
        {dir.path() + "/absent.toml", "load config from " + dir.path() + "/absent.toml",
         "No such file or directory (os error 2)"},
        {dir.path(), "load config from " + dir.path(), "Is a directory (os error 21)"},
        {bad_utf8, "load config from " + bad_utf8, "stream did not contain valid UTF-8"},
        {overlong, "load config from " + overlong, "stream did not contain valid UTF-8"},
        {surrogate, "load config from " + surrogate, "stream did not contain valid UTF-8"},
        // Each broken sequence in the name shows as one replacement character.
        {odd_name, "load config from " + dir.path() + "/odd\xEF\xBF\xBD\xEF\xBF\xBD(.toml",
         "No such file or directory (os error 2)"},
        {"", "load config from ", "No such file or directory (os error 2)"},
    };
    // Same checks as FileTable: the path in the message and exactly one cause with exact text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto result = qc::load_config(c.path);
        ASSERT_TRUE(std::holds_alternative<qc::Error>(result));
        const auto& err = std::get<qc::Error>(result);
        EXPECT_EQ(err.message, c.message);
        ASSERT_EQ(err.causes.size(), 1u);
        EXPECT_EQ(err.causes[0], c.cause);
    }
}

// chmod to mode 0 removes every permission bit, so opening the file must fail.
TEST(LoadConfig, UnreadableFileGivesPermissionError) {
    // As root the permission check is bypassed and the load would succeed, so the test is skipped
    // rather than failed.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    TempDir dir;
    const std::string path = dir.write("secret.toml", kMinimal);
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    auto result = qc::load_config(path);
    ASSERT_TRUE(std::holds_alternative<qc::Error>(result));
    // Comparing the whole vector checks the count of causes and their text in one step.
    EXPECT_EQ(std::get<qc::Error>(result).causes, std::vector<std::string>{"Permission denied (os error 13)"});
}

// ---------------------------------------------------------------------------
// Command line

const std::string kHelpUnset =
    "quillcast server\n"
    "\n"
    "Usage: quillcast-server --config <CONFIG>\n"
    "\n"
    "Options:\n"
    "      --config <CONFIG>  [env: QUILLCAST_CONFIG=]\n"
    "  -h, --help             Print help\n"
    "  -V, --version          Print version\n";

// Full stderr text for a usage error that exits with 2; usage_error("--config is required") is
// what a run with neither the argument nor the environment variable expects.
std::string usage_error(const std::string& message) {
    return "error: " + message +
           "\n\nUsage: quillcast-server --config <CONFIG>\n\nFor more information, try '--help'.\n";
}

// env stands for QUILLCAST_CONFIG: nullptr means unset, while "" means set but empty, which still
// counts as given and yields an empty path. A command-line value wins over the environment, and
// help and version exit 0 even with other arguments.
TEST(CommandLine, Table) {
    struct Case {
        std::vector<std::string> args;
        const char* env;
        std::string config;  // expected Args.config when parsing succeeds
        int exit_code;       // when it does not
        // Expected stdout and stderr. On an exit-2 case an empty err means only the fixed frame is
        // checked, not the parser's own wording.
        std::string out;
        std::string err;
    };
    // The path with a space and raw non-ASCII bytes must come back unchanged. A bare --config is
    // an error even when the environment could supply a path.
    const std::vector<Case> cases = {
        {{"--config", "/etc/q.toml"}, nullptr, "/etc/q.toml", 0, "", ""},
        {{"--config=/etc/q.toml"}, nullptr, "/etc/q.toml", 0, "", ""},
        {{"--config", "/a b/\xFF.toml"}, nullptr, "/a b/\xFF.toml", 0, "", ""},
        {{}, "/from/env.toml", "/from/env.toml", 0, "", ""},
        {{}, "", "", 0, "", ""},
        {{"--config", "/cli.toml"}, "/from/env.toml", "/cli.toml", 0, "", ""},
        {{"--help"}, nullptr, "", 0, kHelpUnset, ""},
        {{"-h"}, nullptr, "", 0, kHelpUnset, ""},
        {{"--config", "x", "--help"}, nullptr, "", 0, kHelpUnset, ""},
        {{"--help"}, "/e.toml", "", 0,
         "quillcast server\n\nUsage: quillcast-server --config <CONFIG>\n\nOptions:\n"
         "      --config <CONFIG>  [env: QUILLCAST_CONFIG=/e.toml]\n"
         "  -h, --help             Print help\n  -V, --version          Print version\n",
         ""},
        {{"--version"}, nullptr, "", 0, "quillcast-server 0.1.0\n", ""},
        {{"-V"}, "/e.toml", "", 0, "quillcast-server 0.1.0\n", ""},
        {{}, nullptr, "", 2, "", usage_error("--config is required")},
        {{"--frobnicate"}, nullptr, "", 2, "", ""},
        {{"--config", "a", "stray"}, nullptr, "", 2, "", ""},
        {{"-c", "a"}, nullptr, "", 2, "", ""},
        {{"--config"}, nullptr, "", 2, "", ""},
        {{"--config"}, "/from/env.toml", "", 2, "", ""},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += "[" + a + "]";
        // Brackets make empty and spaced arguments visible, and "(unset)" tells nullptr apart from
        // an empty value.
        SCOPED_TRACE(joined + " env=" + (c.env ? c.env : "(unset)"));
        const qc::CommandLineOutcome got = qc::parse_command_line(c.args, c.env);
        // Help and version exit 0 but print text, so only a case with exit 0 and no output expects
        // parsed Args.
        const bool should_parse = c.exit_code == 0 && c.out.empty();
        if (should_parse) {
            ASSERT_TRUE(got.args.has_value()) << got.err;
            EXPECT_EQ(got.args->config, c.config);
            EXPECT_EQ(got.out, "");
            EXPECT_EQ(got.err, "");
            continue;
        }
        EXPECT_FALSE(got.args.has_value());
        EXPECT_EQ(got.exit_code, c.exit_code);
        EXPECT_EQ(got.out, c.out);
        if (c.exit_code == 2) {
            // Whatever the parser says, the layout around it is fixed.
            EXPECT_EQ(got.err.rfind("error: ", 0), 0u) << got.err;
            const std::string tail = "\n\nUsage: quillcast-server --config <CONFIG>\n\nFor more information, try '--help'.\n";
            // Guards the subtraction below: for a shorter err, size minus tail size would wrap
            // around and substr would throw.
            ASSERT_GE(got.err.size(), tail.size());
            EXPECT_EQ(got.err.substr(got.err.size() - tail.size()), tail);
            // Only cases with a fixed expected message compare it in full.
            if (!c.err.empty()) {
                EXPECT_EQ(got.err, c.err);
            }
        } else {
            EXPECT_EQ(got.err, "");
        }
    }
}

// Covers the Table cases that leave err empty: whatever the wording, the message must contain the
// offending argument. The environment is unset so no path can come from it.
TEST(CommandLine, ParserMessagesNameTheCulprit) {
    struct Case {
        std::vector<std::string> args;
        std::string needle;
    };
    const std::vector<Case> cases = {
        {{"--frobnicate"}, "--frobnicate"},
        {{"--config", "a", "stray"}, "stray"},
        {{"--config"}, "--config"},
    };
    for (const Case& c : cases) {
        const qc::CommandLineOutcome got = qc::parse_command_line(c.args, nullptr);
        EXPECT_NE(got.err.find(c.needle), std::string::npos) << got.err;
    }
}

// The argc/argv form prints and ends the process itself.
TEST(CommandLineDeathTest, ExitsWithStatusAndStreams) {
    // The threadsafe style re-runs the test binary for each death test instead of forking the
    // running process, which suits a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Builds a null-terminated argv whose pointers stay valid while words lives, that is until the
    // lambda ends; argc counts the words only. The variable is cleared so the host environment
    // cannot supply a path and change the outcome.
    auto run = [](std::vector<std::string> words) {
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        ::unsetenv("QUILLCAST_CONFIG");
        qc::parse_command_line(static_cast<int>(argv.size() - 1), argv.data());
        // 42 tells "parser returned" apart from the parser ending the process itself with 0 or 2.
        std::exit(42);  // reached only when parsing succeeded
    };
    // The expected text is a regular expression matched against stderr; its only special character
    // is '.', which also matches itself.
    EXPECT_EXIT(run({"quillcast-server"}), testing::ExitedWithCode(2),
                "error: --config is required\n\nUsage: quillcast-server --config <CONFIG>\n\n"
                "For more information, try '--help'.\n");
    EXPECT_EXIT(run({"quillcast-server", "--bogus"}), testing::ExitedWithCode(2), "For more information");
    // An empty pattern matches any output, so for version only the exit status is checked.
    EXPECT_EXIT(run({"quillcast-server", "--version"}), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(run({"quillcast-server", "--config", "x"}), testing::ExitedWithCode(42), "");
    // The variable is set in the child only, leaving the parent unchanged. 43 means the parser
    // returned with the path from the environment; 44 means it returned with some other path.
    auto from_env = [] {
        ::setenv("QUILLCAST_CONFIG", "/env.toml", 1);
        char prog[] = "quillcast-server";
        char* argv[] = {prog, nullptr};
        const qc::Args a = qc::parse_command_line(1, argv);
        std::exit(a.config == "/env.toml" ? 43 : 44);
    };
    EXPECT_EXIT(from_env(), testing::ExitedWithCode(43), "");
}

}  // namespace
