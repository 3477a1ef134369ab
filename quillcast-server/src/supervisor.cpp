#include "supervisor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <exception>
#include <fmt/format.h>

#include "logging.hpp"

namespace qc {

namespace asio = boost::asio;

struct Supervisor::State {
    std::mutex mutex;
    std::condition_variable settled;
    std::optional<Outcome> first;
    std::unique_ptr<asio::signal_set> signals;

    void settle(Outcome outcome) {
        std::lock_guard lock(mutex);
        if (first) return;
        first = std::move(outcome);
        settled.notify_all();
    }
};

namespace {

// The text a failed task leaves behind: the exception's own message when it
// carries one, quoted the way a debug print of a string would be.
std::string panic_report(std::uint64_t id, const std::exception_ptr& ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        std::string quoted = "\"";
        for (char c : std::string_view(e.what())) {
            if (c == '"' || c == '\\') quoted += '\\';
            quoted += c;
        }
        quoted += '"';
        return fmt::format("task {} panicked with message {}", id, quoted);
    } catch (...) {
        return fmt::format("task {} panicked", id);
    }
}

}  // namespace

Supervisor::Supervisor(asio::io_context& ioc) : ioc_(ioc), state_(std::make_shared<State>()) {
    // Listening starts before the first task so that SIGINT is handled from
    // the moment any task can have done anything.
    boost::system::error_code ec;
    state_->signals = std::make_unique<asio::signal_set>(ioc_);
    state_->signals->add(SIGINT, ec);
    if (ec) {
        // Without a way to hear SIGINT the server could not be stopped
        // cleanly, so it stops now, as if the signal had come.
        state_->settle({Outcome::Kind::Sigint, {}, {}});
    } else {
        std::weak_ptr<State> weak = state_;
        state_->signals->async_wait([weak](const boost::system::error_code& wait_ec, int) {
            auto state = weak.lock();
            if (wait_ec == asio::error::operation_aborted || !state) return;
            state->settle({Outcome::Kind::Sigint, {}, {}});
        });
    }
}

Supervisor::~Supervisor() = default;

void Supervisor::spawn(std::string label, asio::awaitable<TaskResult> task) {
    const std::uint64_t id = next_id_++;
    std::weak_ptr<State> weak = state_;
    asio::co_spawn(ioc_, std::move(task),
                   [weak, id, label = std::move(label)](std::exception_ptr ep, TaskResult result) {
                       auto state = weak.lock();
                       if (!state) return;
                       if (ep) {
                           state->settle({Outcome::Kind::TaskPanicked, label, panic_report(id, ep)});
                       } else if (result) {
                           state->settle({Outcome::Kind::TaskError, label, result->message});
                       } else {
                           state->settle({Outcome::Kind::TaskOk, label, {}});
                       }
                   });
}

Supervisor::Outcome Supervisor::wait() {
    std::unique_lock lock(state_->mutex);
    state_->settled.wait(lock, [&] { return state_->first.has_value(); });
    return *state_->first;
}

void Supervisor::log_outcome(const Outcome& outcome) {
    using Kind = Outcome::Kind;
    switch (outcome.kind) {
        case Kind::Sigint:
            log::info(log::kTargetMain, "SIGINT received, shutting down");
            break;
        case Kind::TaskOk:
            log::info(log::kTargetMain, "task returned Ok", {log::str("task", outcome.task)});
            break;
        case Kind::TaskError:
            log::error(log::kTargetMain, "task exited with error",
                       {log::str("task", outcome.task), log::display("err", outcome.detail)});
            break;
        case Kind::TaskPanicked:
            log::error(log::kTargetMain, "task panicked or was cancelled",
                       {log::str("task", outcome.task), log::display("err", outcome.detail)});
            break;
    }
}

}  // namespace qc
