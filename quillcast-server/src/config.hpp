#pragma once
// Command line and configuration file: the records every other module reads.
// They are loaded once at start and never change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"

namespace qc {

struct Args {
    std::string config;  // path of the configuration file (any bytes)
};

struct Metrics {
    std::string bind = "127.0.0.1:9002";
};

struct Server {
    std::string ipc_socket_path;
    std::string ws_bind;
    std::uint64_t max_subscribers = 100;
    std::uint64_t per_subscriber_buffer = 1000;
    Metrics metrics;
};

struct Logging {
    std::string level = "info";
    std::string format = "pretty";
};

struct Config {
    Server server;
    Logging logging;
};

// Parses argv (with QUILLCAST_CONFIG as the fallback for --config). On
// --help/--version it prints and exits 0; on a command-line error it prints
// the parser's message, usage and hint on standard error and exits 2.
Args parse_command_line(int argc, char** argv);

// What parsing the command line decided, without printing or exiting:
// either `args`, or the texts for standard output / standard error and the
// exit status the process ends with (0 for --help/--version, 2 for errors).
struct CommandLineOutcome {
    std::optional<Args> args;
    std::string out;
    std::string err;
    int exit_code = 0;
};

// The same decision for the given arguments (argv[0] excluded) and the value
// of QUILLCAST_CONFIG (nullptr when unset).
CommandLineOutcome parse_command_line(const std::vector<std::string>& args, const char* env_config);

// The --help text; a set QUILLCAST_CONFIG is shown with its value.
std::string help_text(const char* env_config);

// Decodes the text of a configuration file (already known to be UTF-8). On
// failure returns the cause text, a multi-line "TOML parse error at line L,
// column C" excerpt ending with the reader's or the decoder's message.
std::variant<Config, std::string> parse_config_text(std::string_view text);

// Loads and decodes the file. The error's message is "load config from
// {path}" and its cause the underlying failure.
std::variant<Config, Error> load_config(const std::string& path);

}  // namespace qc
