#pragma once
// The HTTP/1.1 serving shared by both listeners: an exact-path router, one
// keep-alive session per accepted connection, and the bind/accept loop.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error.hpp"

namespace qc::http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Called after a 101 response has been fully written: takes over the raw TCP
// socket. If the write fails (client gone) it is simply destroyed without
// being called.
using UpgradeHandler = std::function<void(boost::asio::ip::tcp::socket)>;

struct Reply {
    Response response;
    UpgradeHandler on_upgrade;
};

using Handler = std::function<Reply(const Request&)>;

// Routes by exact path; the query string plays no part in routing.
class Router {
public:
    // The route answers GET and HEAD. A HEAD request runs the handler and
    // sends its headers, content-length included, without the body.
    void add(std::string path, Handler h);

    // The reply for one request: the route's, or 405 with an empty body and
    // "allow: GET,HEAD" for another method on a known path, or 404 with an
    // empty body for an unknown path. Except for a 101, content-length is
    // set on the response. Handler exceptions propagate to the caller.
    Reply dispatch(const Request& req) const;

private:
    std::unordered_map<std::string, Handler> routes_;
};

// A plain-text answer ("text/plain; charset=utf-8") whose version and
// keep-alive follow the request.
Response text_response(boost::beast::http::status s, std::string body, const Request& req);

// Resolves `bind` (host:port, IPv6 hosts in brackets), binds the first
// resolved address that binds (SO_REUSEADDR, backlog 128), reports the bound
// port to `on_bound` if given, logs `listening_message` at INFO with the field
// bind=<bind as given> under `log_target`, then accepts forever, each
// connection with TCP_NODELAY and an HTTP/1.1 session of its own. Returns
// only with an error: the last bind error, the resolver's error, or "could
// not resolve to any address". Never throws. `listening_message` and
// `log_target` must outlive the coroutine (string literals or the log target
// constants).
boost::asio::awaitable<qc::TaskResult> serve(std::string bind, std::shared_ptr<const Router> router,
                                             std::string_view listening_message, std::string_view log_target,
                                             std::function<void(unsigned short)> on_bound = {});

}  // namespace qc::http
