#pragma once
// The translator client: keeps a connection to the translator's Unix-domain
// socket, reads frames, decodes each into an Event and publishes it on the
// event bus; reconnects for ever with a doubling delay.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "error.hpp"
#include "event_bus.hpp"
#include "shared_event.hpp"

namespace qc::ipc_client {

inline constexpr std::chrono::milliseconds kInitialDelay{500};
inline constexpr std::chrono::milliseconds kMaxDelay{10'000};
// From this many failures in a row on, a failure is logged as an error.
inline constexpr std::uint32_t kErrorThreshold = 5;

// Runs the connection cycle; never returns while the process runs.
boost::asio::awaitable<TaskResult> run(std::string socket_path, bus::Sender<SharedEventPtr> tx);

}  // namespace qc::ipc_client
