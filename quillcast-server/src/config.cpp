/*
 * Turns the command line and the TOML configuration file into the program's settings. The vector
 * overload of parse_command_line runs CLI11 over the arguments and returns help, version or
 * usage-error text with an exit status, or the config path taken from `--config` or else from the
 * environment value it is handed. The argc/argv overload prints that text and exits unless a path
 * came back. load_config reads the file with raw read calls and checks it is UTF-8, then
 * parse_config_text strips a byte order mark, parses TOML and walks the tables through
 * decode_table, whose per-key closures fill Config fields. Every parse or decode fault becomes an
 * excerpt naming a line and column, attached as a cause under "load config from <path>".
 */
#include "config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <toml++/toml.h>

#include "text_escape.hpp"

namespace qc {

// ---------------------------------------------------------------------------
// Command line

namespace {

constexpr std::string_view kProgram = "quillcast-server";
constexpr std::string_view kVersion = "0.1.0";
constexpr std::string_view kUsage = "Usage: quillcast-server --config <CONFIG>";
// Environment variable that the argc/argv overload reads and that the help text shows.
constexpr const char* kConfigEnv = "QUILLCAST_CONFIG";

std::string usage_error(std::string_view message) {
    // Example: "error: --config is required", a blank line, the usage line, a blank line, then the
    // hint, ending in a newline.
    return fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, kUsage);
}

}  // namespace

// The current environment value is shown after "="; with none set nothing follows it, and
// utf8_lossy keeps bytes that are not UTF-8 out of the output.
std::string help_text(const char* env_config) {
    // Written out rather than generated: the layout is part of the
    // program's interface and CLI11's formatter lays options out differently.
    return fmt::format(
        "quillcast server\n"
        "\n"
        "{}\n"
        "\n"
        "Options:\n"
        "      --config <CONFIG>  [env: {}={}]\n"
        "  -h, --help             Print help\n"
        "  -V, --version          Print version\n",
        kUsage, kConfigEnv, env_config != nullptr ? utf8_lossy(env_config) : std::string());
}

CommandLineOutcome parse_command_line(const std::vector<std::string>& args, const char* env_config) {
    CommandLineOutcome outcome;
    CLI::App app{"quillcast server", std::string(kProgram)};
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", std::string(kVersion));
    std::string config;
    // The environment fallback and the requirement are applied below, not by
    // CLI11, so that this function reads no process state and can be tested.
    CLI::Option* opt = app.add_option("--config", config);
    opt->type_name("CONFIG");

    // CLI11 wants the arguments in reverse order, without the program name.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        outcome.out = help_text(env_config);
        outcome.exit_code = 0;
        return outcome;
    } catch (const CLI::CallForAllHelp&) {
        outcome.out = help_text(env_config);
        outcome.exit_code = 0;
        return outcome;
    } catch (const CLI::CallForVersion&) {
        // Prints "quillcast-server 0.1.0" and a newline.
        outcome.out = fmt::format("{} {}\n", kProgram, kVersion);
        outcome.exit_code = 0;
        return outcome;
    } catch (const CLI::ParseError& e) {
        // CLI11's own exit codes differ per error kind; a usage error of
        // this program is always status 2.
        outcome.err = usage_error(utf8_lossy(e.what()));
        outcome.exit_code = 2;
        return outcome;
    }

    // Precedence: `--config` on the command line, then the environment value even when it is
    // empty, otherwise a usage error with status 2.
    if (opt->count() > 0) {
        outcome.args = Args{config};
    } else if (env_config != nullptr) {
        outcome.args = Args{std::string(env_config)};
    } else {
        outcome.err = usage_error("--config is required");
        outcome.exit_code = 2;
    }
    return outcome;
}

Args parse_command_line(int argc, char** argv) {
    std::vector<std::string> args;
    // argv[0], the program name, is left out.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    CommandLineOutcome outcome = parse_command_line(args, std::getenv(kConfigEnv));
    if (outcome.args) return std::move(*outcome.args);
    // Exactly one of out and err carries text for any outcome reached here; the other is empty.
    std::fputs(outcome.out.c_str(), stdout);
    std::fputs(outcome.err.c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(outcome.exit_code);
}

// ---------------------------------------------------------------------------
// Configuration file

namespace {

struct Position {
    std::uint32_t line = 1;
    std::uint32_t column = 1;
    // Positions are 1-based, matching toml++ source positions.
    std::uint32_t width = 1;  // columns to underline
};

struct DecodeError {
    Position pos;
    std::string message;
};

Position position_of(const toml::source_region& src) {
    Position p;
    if (src.begin.line == 0) return p;  // no position known: point at the start
    p.line = src.begin.line;
    p.column = src.begin.column;
    if (src.end.line == src.begin.line && src.end.column > src.begin.column) {
        // Width counts only within one line: a region from column 5 to column 9 underlines 4
        // columns, and otherwise a single caret is drawn.
        p.width = src.end.column - src.begin.column;
    }
    return p;
}

// The excerpt layout: where, the offending line, a marker under the
// offending text, then what is wrong.
std::string excerpt(std::string_view text, Position pos, std::string_view message) {
    std::string_view line_text;
    {
        std::string_view rest = text;
        // Skips to the requested line; if the text has fewer lines, the shown line is empty.
        for (std::uint32_t l = 1; l < pos.line && !rest.empty(); ++l) {
            const auto nl = rest.find('\n');
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        }
        line_text = rest.substr(0, rest.find('\n'));
        // Drops the carriage return of a CRLF line ending, so it is neither escaped nor shown.
        if (!line_text.empty() && line_text.back() == '\r') line_text.remove_suffix(1);
    }
    // Tabs become one space so the marker stays aligned; other control
    // characters are escaped so the excerpt cannot disturb a terminal.
    std::string shown;
    for (char c : line_text) {
        if (c == '\t') {
            shown.push_back(' ');
        } else {
            append_display_escaped(shown, std::string_view(&c, 1));
        }
    }
    const std::string number = std::to_string(pos.line);
    const std::string gutter(number.size() + 1, ' ');
    // The carets are indented column minus one spaces; column 0 is treated like column 1.
    return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}| {}{}\n{}\n", pos.line, pos.column,
                       gutter, number, shown, gutter, std::string(pos.column > 0 ? pos.column - 1 : 0, ' '),
                       std::string(pos.width, '^'), message);
}

std::string format_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // Whole values below 1e16 keep a decimal point (3 prints as "3.0"); other values use fmt's
    // shortest form.
    if (v == std::trunc(v) && std::fabs(v) < 1e16) return fmt::format("{:.1f}", v);
    return fmt::format("{}", v);
}

// How a found value is named in "invalid type" messages.
std::string describe(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return "string " + qc::quoted(node.as_string()->get());
        case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point: return fmt::format("floating point `{}`", format_float(node.as_floating_point()->get()));
        case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
        case toml::node_type::table: return "map";
        case toml::node_type::array: return "sequence";
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time: return "datetime";
        default: return "unknown value";
    }
}

// Example message: "invalid type: integer `5`, expected a string".
DecodeError invalid_type(const toml::node& node, std::string_view wanted) {
    return {position_of(node.source()), fmt::format("invalid type: {}, expected {}", describe(node), wanted)};
}

using Result = std::optional<DecodeError>;

Result decode_string(const toml::node& node, std::string& out, std::string_view wanted) {
    if (const auto* s = node.as_string()) {
        out = s->get();
        return std::nullopt;
    }
    return invalid_type(node, wanted);
}

Result decode_usize(const toml::node& node, std::uint64_t& out) {
    if (const auto* i = node.as_integer()) {
        const std::int64_t v = i->get();
        // A negative integer is a wrong value, not a wrong type, so its message differs; since
        // TOML integers are signed 64-bit, the largest accepted value is INT64_MAX.
        if (v < 0) {
            return DecodeError{position_of(node.source()), fmt::format("invalid value: integer `{}`, expected usize", v)};
        }
        out = static_cast<std::uint64_t>(v);
        return std::nullopt;
    }
    return invalid_type(node, "usize");
}

// One member of a table: its key and how to decode its value.
struct Member {
    std::string_view key;
    // Each closure writes into a captured Config field and returns the first fault, or nullopt.
    std::function<Result(const toml::node&)> decode;
};

// Decodes the known members of a table in the order they appear in the file,
// so that with several faults the first one in the file is reported; unknown
// keys are skipped. Required members are checked afterwards and reported at
// the table itself.
Result decode_table(const toml::table& table, const std::vector<Member>& members,
                    std::initializer_list<std::string_view> required, Position table_pos) {
    // Only members whose key is present in the table are collected, in member-list order.
    std::vector<std::pair<const toml::node*, const Member*>> present;
    for (const Member& m : members) {
        if (const toml::node* n = table.get(m.key)) present.emplace_back(n, &m);
    }
    // Ordered by where each value begins in the file; stable_sort keeps list order for equal
    // positions.
    std::stable_sort(present.begin(), present.end(), [](const auto& a, const auto& b) {
        return a.first->source().begin < b.first->source().begin;
    });
    for (const auto& [node, member] : present) {
        // Decoding stops at the first fault, so members that sort later are never decoded and the
        // output may be half filled.
        if (Result r = member->decode(*node)) return r;
    }
    for (std::string_view key : required) {
        if (!table.contains(key)) return DecodeError{table_pos, fmt::format("missing field `{}`", key)};
    }
    return std::nullopt;
}

Result decode_metrics(const toml::node& node, Metrics& out) {
    const toml::table* t = node.as_table();
    if (t == nullptr) return invalid_type(node, "struct Metrics");
    return decode_table(*t, {{"bind", [&](const toml::node& n) { return decode_string(n, out.bind, "a string"); }}}, {},
                        position_of(node.source()));
}

Result decode_server(const toml::node& node, Server& out) {
    const toml::table* t = node.as_table();
    if (t == nullptr) return invalid_type(node, "struct Server");
    // Only ipc_socket_path and ws_bind are required; any other member that is absent leaves its
    // field as Server already holds it.
    return decode_table(
        *t,
        {
            {"ipc_socket_path", [&](const toml::node& n) { return decode_string(n, out.ipc_socket_path, "path string"); }},
            {"ws_bind", [&](const toml::node& n) { return decode_string(n, out.ws_bind, "a string"); }},
            {"max_subscribers", [&](const toml::node& n) { return decode_usize(n, out.max_subscribers); }},
            {"per_subscriber_buffer", [&](const toml::node& n) { return decode_usize(n, out.per_subscriber_buffer); }},
            {"metrics", [&](const toml::node& n) { return decode_metrics(n, out.metrics); }},
        },
        {"ipc_socket_path", "ws_bind"}, position_of(node.source()));
}

Result decode_logging(const toml::node& node, Logging& out) {
    const toml::table* t = node.as_table();
    if (t == nullptr) return invalid_type(node, "struct Logging");
    return decode_table(*t,
                        {
                            {"level", [&](const toml::node& n) { return decode_string(n, out.level, "a string"); }},
                            {"format", [&](const toml::node& n) { return decode_string(n, out.format, "a string"); }},
                        },
                        {}, position_of(node.source()));
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

std::variant<Config, std::string> parse_config_text(std::string_view text) {
    // The byte order mark is stripped before parsing, and excerpt gets the same stripped text, so
    // its positions and line text still agree.
    if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
    toml::table root;
    // The installed toml++ is built with exceptions; the throw stays inside
    // this function and becomes the cause text.
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        // toml++ parse failures go through the same excerpt layout as decode faults.
        return excerpt(text, position_of(e.source()), e.description());
    }
    Config config;
    Result r = decode_table(root,
                            {
                                {"server", [&](const toml::node& n) { return decode_server(n, config.server); }},
                                {"logging", [&](const toml::node& n) { return decode_logging(n, config.logging); }},
                            },
                            {"server"}, Position{});
    if (r) return excerpt(text, r->pos, r->message);
    return config;
}

std::variant<Config, Error> load_config(const std::string& path) {
    Error failure("load config from " + utf8_lossy(path));
    // O_CLOEXEC keeps the descriptor from passing to any program this process executes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        failure.causes.push_back(os_error_text(errno));
        return failure;
    }
    std::string text;
    char buf[16384];
    for (;;) {
        // Reads until end of file, retrying calls interrupted by a signal.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // errno is saved before close, which may overwrite it.
            const int err = errno;
            ::close(fd);
            failure.causes.push_back(os_error_text(err));
            return failure;
        }
    }
    ::close(fd);
    // The UTF-8 check comes before TOML parsing, and its failure carries no position.
    if (!valid_utf8(text)) {
        failure.causes.push_back("stream did not contain valid UTF-8");
        return failure;
    }
    auto parsed = parse_config_text(text);
    if (auto* cause = std::get_if<std::string>(&parsed)) {
        // The excerpt text becomes a cause under "load config from <path>", keeping the top
        // message the same for every failure.
        failure.causes.push_back(std::move(*cause));
        return failure;
    }
    return std::get<Config>(std::move(parsed));
}

}  // namespace qc
