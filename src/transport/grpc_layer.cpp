/*
 * Opens one gRPC call over an inner stream and hands it back as a byte stream. The target is built
 * and parsed first, then the request is sent, and the resulting send half, response and connection
 * driver all move into the GrpcStream.
 */
#include "transport/grpc_layer.hpp"

#include <fmt/format.h>

#include "common/asio_frame_warning.hpp"
#include "transport/grpc_stream.hpp"
#include "transport/h2_open.hpp"
#include "transport/h2_request_target.hpp"

namespace asio = boost::asio;

namespace vesk::transport {

using common::TransportError;

GrpcLayer::GrpcLayer(std::string service_name, std::string host)
    : service_name_(std::move(service_name)), host_(std::move(host)) {}

asio::awaitable<std::expected<common::BoxedStream, TransportError>> GrpcLayer::connect(
    common::BoxedStream inner) const {
  auto target = parse_request_uri(fmt::format("http://{}/{}/Tun", host_, service_name_));
  // A host or service name that does not form a valid URI ends here, before the inner stream is
  // used.
  if (!target) co_return std::unexpected(TransportError::config("grpc: invalid request config: " + target.error()));
  H2RequestHead head{"POST", std::move(*target), {{"content-type", "application/grpc"}, {"te", "trailers"}}};

  // Sent at once, without waiting for send readiness.
  auto opening = h2_open_request(std::move(inner), std::move(head), /*wait_ready=*/false, TransportError::grpc);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  H2ResponseState gate(std::move(opened->streams.response), "h2", /*expected_status=*/0);
  // The stream takes the driver along, since the connection has to keep running after this
  // coroutine ends.
  co_return std::make_unique<GrpcStream>(std::move(opened->streams.send), std::move(gate), std::move(opened->driver),
                                         opened->ex);
}

}  // namespace vesk::transport
