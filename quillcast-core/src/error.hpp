#pragma once
// Errors are values: a display message and an optional chain of causes,
// outermost first. Long-running tasks return one of these (or nothing on
// success); failures a task survives are handled where they happen.

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace qc {

struct Error {
    std::string message;
    std::vector<std::string> causes;  // outermost first

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}
    Error(std::string msg, std::vector<std::string> chain)
        : message(std::move(msg)), causes(std::move(chain)) {}

    // Wraps this error as the cause of a new one with the given message.
    Error context(std::string msg) const {
        Error outer(std::move(msg));
        outer.causes.reserve(causes.size() + 1);
        outer.causes.push_back(message);
        outer.causes.insert(outer.causes.end(), causes.begin(), causes.end());
        return outer;
    }
};

// The system's description of an errno value followed by " (os error N)",
// the display text used for every operating-system error.
std::string os_error_text(int errnum);

// The same for an error code from Asio/Beast: system-category codes get the
// os-error form, anything else its own message.
std::string error_code_text(const std::error_code& ec);

// What a long-running task ends with: nothing on success, else the error.
using TaskResult = std::optional<Error>;

}  // namespace qc
