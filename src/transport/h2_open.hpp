// h2_open_request: the opening that every single-request HTTP/2 layer (the
// HTTP/2, gRPC and xhttp layers) runs over its inner stream.
#pragma once

#include <expected>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async/task.hpp"
#include "common/stream/transport_error.hpp"
#include "transport/h2_connection.hpp"

namespace vesk::transport {

struct H2OpenedRequest {
  H2RequestStreams streams;
  // The connection's driver; the request is its only stream.
  common::TaskHandle<void> driver;
  // Where the driver runs (the caller's executor, beneath any strand): the
  // stream's clean-up after a drop runs there too.
  boost::asio::any_io_executor ex;
};

// h2_open_request runs the HTTP/2 client handshake over `inner`, starts the
// connection's driver as a task on the caller's executor, with
// `wait_ready` waits up to kSendReadyTimeout for send readiness, and sends
// `head` with the request body left open. Errors: `variant`("timed out
// waiting for send readiness (open)"); the handshake's, readiness's and
// request's failures through h2_error_to_transport with `variant`. The
// driver is aborted when anything fails after it started.
boost::asio::awaitable<std::expected<H2OpenedRequest, common::TransportError>> h2_open_request(
    common::BoxedStream inner, H2RequestHead head, bool wait_ready,
    common::TransportError (*variant)(std::string));

}  // namespace vesk::transport
