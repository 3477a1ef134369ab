#pragma once
// Command line and configuration file: the records every other module reads.
// They are loaded once at start and never change.

#include <cstdint>
#include <string>
#include <variant>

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

// Loads and decodes the file. The error's message is "load config from
// {path}" and its cause the underlying failure.
std::variant<Config, Error> load_config(const std::string& path);

}  // namespace qc
