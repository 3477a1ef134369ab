#pragma once
// The metrics handler (served on both listeners) and the metrics listener,
// a separate HTTP listener that serves only "/metrics".

#include <boost/asio/awaitable.hpp>
#include <string>

#include "error.hpp"
#include "http_server.hpp"

namespace qc {

// The Prometheus text exposition of the process-wide registry: 200 with
// "text/plain; version=0.0.4", or 500 "encode failed: ..." as plain text.
http::Reply handle_metrics(const http::Request& req);

// Runs the metrics listener on `bind` (host:port); returns only with an
// error. `on_bound` receives the bound port once listening.
boost::asio::awaitable<TaskResult> serve_metrics(std::string bind,
                                                 std::function<void(unsigned short)> on_bound = {});

}  // namespace qc
