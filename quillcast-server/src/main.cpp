// quillcast-server: reads repository events from the local translator and fans
// them out to WebSocket subscribers. This file is the start-up sequence and the
// supervision of the long-running tasks.

#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fmt/format.h>
#include <new>
#include <thread>
#include <vector>

#include "config.hpp"
#include "dictionary.hpp"
#include "event_bus.hpp"
#include "ipc_client.hpp"
#include "logging.hpp"
#include "metrics_server.hpp"
#include "shared_event.hpp"
#include "supervisor.hpp"
#include "ws_server.hpp"

namespace {

// A configuration error on standard error: the message, then its causes with
// every line indented by four spaces.
void print_error(const qc::Error& err) {
    std::string out = "Error: " + err.message + "\n";
    if (!err.causes.empty()) {
        out += "\nCaused by:\n";
        for (const auto& cause : err.causes) {
            std::string_view rest = cause;
            while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
            while (true) {
                auto nl = rest.find('\n');
                out += "    ";
                out += rest.substr(0, nl);
                out += '\n';
                if (nl == std::string_view::npos) break;
                rest.remove_prefix(nl + 1);
            }
        }
    }
    std::fwrite(out.data(), 1, out.size(), stderr);
}

int run(int argc, char** argv) {
    const qc::Args args = qc::parse_command_line(argc, argv);

    auto loaded = qc::load_config(args.config);
    if (auto* err = std::get_if<qc::Error>(&loaded)) {
        print_error(*err);
        return 1;
    }
    const qc::Config config = std::move(std::get<qc::Config>(loaded));

    // The bus holds one slot per position, allocated at once; a size that
    // cannot sensibly be allocated is refused before anything starts.
    const auto capacity = qc::bus::bus_capacity(config.server.per_subscriber_buffer);
    if (!capacity) {
        print_error(qc::Error(fmt::format(
            "per_subscriber_buffer = {} is too large: the event bus holds at most {} events",
            config.server.per_subscriber_buffer, qc::bus::kMaxCapacity)));
        return 1;
    }

    qc::log::install(config.logging);
    qc::log::info(qc::log::kTargetMain, "quillcast-server starting",
                  {qc::log::display("ipc", config.server.ipc_socket_path),
                   qc::log::display("ws_bind", config.server.ws_bind),
                   qc::log::boolean("dict_available", qc::dict_available())});

    std::optional<qc::bus::Sender<qc::SharedEventPtr>> bus;
    try {
        bus.emplace(qc::bus::channel<qc::SharedEventPtr>(*capacity));
    } catch (const std::bad_alloc&) {
        print_error(qc::Error(fmt::format("cannot allocate the event bus of {} events", *capacity)));
        return 1;
    }

    boost::asio::io_context ioc;
    {
        qc::Supervisor supervisor(ioc);
        supervisor.spawn("ipc_client", qc::ipc_client::run(config.server.ipc_socket_path, *bus));
        supervisor.spawn("ws_server",
                         qc::ws_server::serve(config.server.ws_bind, *bus, config.server.max_subscribers));
        supervisor.spawn("metrics", qc::serve_metrics(config.server.metrics.bind));

        unsigned workers = std::thread::hardware_concurrency();
        if (workers == 0) workers = 1;
        std::vector<std::thread> threads;
        threads.reserve(workers);
        for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&ioc] { ioc.run(); });

        const auto outcome = supervisor.wait();
        qc::Supervisor::log_outcome(outcome);

        // Everything still running is cancelled: the runtime stops, and
        // destroying it releases every socket the remaining tasks own.
        ioc.stop();
        for (auto& t : threads) t.join();
    }
    bus->cancel_waiters();
    bus.reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A write to a departed subscriber or a closed standard output must fail
    // with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fatal: %s\n", e.what());
        return 101;
    }
}
