/*
 * Serves the process-wide metrics registry over HTTP: handle_metrics encodes it as Prometheus text
 * for any listener whose router maps to it, and serve_metrics builds a router holding only that
 * handler and passes it to the shared HTTP serve loop.
 */
#include "metrics_server.hpp"

#include <exception>

#include "logging.hpp"
#include "metrics.hpp"

namespace qc {

namespace bhttp = boost::beast::http;

http::Reply handle_metrics(const http::Request& req) {
    std::string body;
    try {
        body = metrics::encode_text();
    } catch (const std::exception& e) {
        // Nothing is kept from a failed scrape; the next one starts afresh.
        return {http::text_response(bhttp::status::internal_server_error, std::string("encode failed: ") + e.what(),
                                    req),
                {}};
    }
    http::Response res = http::text_response(bhttp::status::ok, std::move(body), req);
    // Set after the response is built, so scrapers see the body as text exposition format 0.0.4.
    res.set(bhttp::field::content_type, "text/plain; version=0.0.4");
    return {std::move(res), {}};
}

boost::asio::awaitable<TaskResult> serve_metrics(std::string bind, std::function<void(unsigned short)> on_bound) {
    auto router = std::make_shared<http::Router>();
    router->add("/metrics", handle_metrics);
    return http::serve(std::move(bind), std::move(router), "metrics endpoint listening", log::kTargetMain,
                       std::move(on_bound));
}

}  // namespace qc
