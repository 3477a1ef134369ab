#include "logging.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "config.hpp"
#include "error.hpp"
#include "log_format.hpp"

namespace qc::log {
namespace {

// Serialises the final write of every record so that lines from concurrent
// threads never interleave; formatting happens before it is taken.
std::mutex& output_mutex() {
    static std::mutex m;
    return m;
}

std::atomic<const Logger*> g_logger{nullptr};
std::atomic<bool> g_installing{false};

void write_all_unlocked(int fd, std::string_view bytes, int& err) {
    err = 0;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno != EINTR) {
            err = errno;
            return;
        }
    }
}

}  // namespace

Environment Environment::from_process() {
    return Environment{std::getenv("QUILLCAST_LOG"), std::getenv("NO_COLOR")};
}

Timestamp system_now() {
    return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

void write_line(int fd, std::string_view line) {
    int err = 0;
    {
        std::lock_guard lock(output_mutex());
        write_all_unlocked(fd, line, err);
    }
    if (err != 0) {
        // The record is lost; say so once on standard error and carry on. A
        // failing standard error is ignored: there is nowhere left to tell.
        const std::string report = "quillcast-server: failed to write log record: " + os_error_text(err) + "\n";
        int ignored = 0;
        std::lock_guard lock(output_mutex());
        write_all_unlocked(2, report, ignored);
    }
}

Logger::Logger(const Logging& settings, const Environment& env, int fd, Clock clock)
    : filter_(choose_filter(env.filter_override, settings.level, ignored_)),
      json_(settings.format == "json"),
      styled_(env.no_color == nullptr || env.no_color[0] == '\0'),
      fd_(fd),
      clock_(clock) {
    global_max_ = filter_.global_max();
    main_max_ = filter_.max_level(kTargetMain);
    ipc_max_ = filter_.max_level(kTargetIpc);
    ws_max_ = filter_.max_level(kTargetWs);
}

int Logger::max_level_slow(std::string_view target) const { return filter_.max_level(target); }

void Logger::write(Level level, std::string_view target, std::string_view message,
                   std::span<const Field> fields) const {
    if (!enabled(level, target)) return;
    const Timestamp now = clock_();
    const std::string line = json_ ? format_json_line(now, level, target, message, fields)
                                   : format_text_line(now, level, target, message, fields, styled_);
    write_line(fd_, line);
}

void install(const Logging& settings, const Environment& env, int fd, Clock clock) {
    if (g_installing.exchange(true)) {
        static constexpr std::string_view msg = "Unable to install global subscriber\n";
        int ignored = 0;
        write_all_unlocked(2, msg, ignored);
        // Fatal, like an abort, but without a core dump.
        std::_Exit(101);
    }
    // Lives until the process ends: records may be written from any thread
    // up to the very last moment.
    const Logger* logger = new Logger(settings, env, fd, clock);
    for (const std::string& line : logger->ignored()) write_line(2, line + "\n");
    g_logger.store(logger, std::memory_order_release);
}

void install(const Logging& settings) { install(settings, Environment::from_process(), 1); }

bool enabled(Level level, std::string_view target) {
    const Logger* logger = g_logger.load(std::memory_order_acquire);
    return logger != nullptr && logger->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    const Logger* logger = g_logger.load(std::memory_order_acquire);
    if (logger != nullptr) logger->write(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace qc::log
