/*
 * Reads a JSON-lines file whole, splits it on '\n', skips blank lines and checks that every other
 * line parses as JSON. The lines are kept as the raw text, not the parsed values. Any failure,
 * whether the read, one bad line or a file with no non-blank line, returns one Error and no lines.
 */
#include "events_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "json_reader.hpp"

namespace qc::replay {
namespace {

// Only spaces, tabs and carriage returns count as blank, so an empty line or a CRLF file's empty
// "\r" line is skipped.
bool blank(std::string_view line) {
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// The whole file in memory; POSIX calls so that the error is the system's own.
std::variant<std::string, int> read_all(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    std::string data;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A read cut short by a signal is retried rather than reported as a failure.
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return err;
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

}  // namespace

std::variant<std::vector<std::string>, Error> load_events_file(const std::string& path) {
    auto contents = read_all(path);
    if (auto* err = std::get_if<int>(&contents))
        return Error("cannot read " + path + ": " + os_error_text(*err));
    const std::string& data = std::get<std::string>(contents);

    std::vector<std::string> lines;
    std::string error;
    // Parsed only to check validity; one scratch value is reused for every line and its contents
    // are discarded.
    JsonValue scratch;
    std::size_t line_no = 0;
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t nl = data.find('\n', pos);
        std::size_t end = nl == std::string::npos ? data.size() : nl;
        std::string_view line(data.data() + pos, end - pos);
        // Counted before the blank check, so the line numbers in errors match the file's own,
        // blank lines included.
        ++line_no;
        // A last line with no trailing '\n' still runs to the end of the data.
        pos = nl == std::string::npos ? data.size() : nl + 1;
        if (blank(line)) continue;
        if (!parse_json_value(line, scratch, error))
            return Error(path + ":" + std::to_string(line_no) + ": not JSON: " + error);
        // Stored exactly as found without its '\n'; a CRLF line keeps its '\r'.
        lines.emplace_back(line);
    }
    if (lines.empty()) return Error(path + ": no events (every line is blank)");
    return lines;
}

}  // namespace qc::replay
