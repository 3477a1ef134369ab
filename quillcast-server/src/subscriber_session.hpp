#pragma once
// One subscriber connection: what runs on a socket after its 101 has gone out.

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "subscriber_filter.hpp"
#include "ws_server.hpp"

namespace qc::ws_server {

// Starts the connection on the upgraded socket and returns at once; the
// connection then runs on its own until the subscriber lags, a send fails or
// the bus closes, and ends by itself: Close frame, socket closed, metrics,
// log line, `slot` given back. No error leaves it.
void start_subscriber(boost::asio::ip::tcp::socket socket, std::shared_ptr<WsState> state,
                      SubscriberFilter filter, bool compress, Slot slot);

}  // namespace qc::ws_server
