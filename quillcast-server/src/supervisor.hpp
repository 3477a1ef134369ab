#pragma once
// Supervision of the long-running tasks: the first task to end, for whatever
// reason, or the first SIGINT decides the process's fate. Nothing is ever
// restarted. Each task is added with one call to spawn().

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "error.hpp"

namespace qc {

class Supervisor {
public:
    // How supervision ended; logged by log_outcome().
    struct Outcome {
        enum class Kind { Sigint, TaskOk, TaskError, TaskPanicked } kind;
        std::string task;    // label, for the task kinds
        std::string detail;  // error display text or the failure report
    };

    // Starts listening for SIGINT.
    explicit Supervisor(boost::asio::io_context& ioc);
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Starts a long-running task on the runtime. The label only names the
    // task in the outcome line.
    void spawn(std::string label, boost::asio::awaitable<TaskResult> task);

    // Blocks the calling thread until the first outcome. Only the first
    // outcome is ever reported.
    Outcome wait();

    // Writes the outcome line under the start-up target.
    static void log_outcome(const Outcome& outcome);

private:
    struct State;
    boost::asio::io_context& ioc_;
    std::shared_ptr<State> state_;
    std::uint64_t next_id_ = 1;
};

}  // namespace qc
