#include "transport/grpc_layer.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/asio_frame_warning.hpp"
#include "common/async/strand_base.hpp"
#include "common/async/task.hpp"
#include "transport/grpc_stream.hpp"
#include "transport/h2_connection.hpp"
#include "transport/h2_request_target.hpp"

namespace asio = boost::asio;

namespace vesk::transport {

using common::TransportError;

GrpcLayer::GrpcLayer(std::string service_name, std::string host)
    : service_name_(std::move(service_name)), host_(std::move(host)) {}

asio::awaitable<std::expected<common::BoxedStream, TransportError>> GrpcLayer::connect(
    common::BoxedStream inner) const {
  auto target = parse_request_uri(fmt::format("http://{}/{}/Tun", host_, service_name_));
  if (!target) co_return std::unexpected(TransportError::config("grpc: invalid request config: " + target.error()));
  H2RequestHead head{"POST", std::move(*target), {{"content-type", "application/grpc"}, {"te", "trailers"}}};

  auto handshake = h2_handshake(std::move(inner));
  auto hs = co_await std::move(handshake);
  if (!hs) co_return std::unexpected(h2_error_to_transport(hs.error(), TransportError::grpc));
  const auto ex = common::beneath_strand(co_await asio::this_coro::executor);
  // Aborted with the handle if the request fails.
  common::TaskHandle<void> driver = common::spawn(ex, h2_connection_driver(std::move(hs->connection)));

  // Sent at once: the library holds the HEADERS back until the peer's
  // settings allow a stream.
  auto send = hs->sender.send_request(std::move(head));
  auto streams = co_await std::move(send);
  if (!streams) co_return std::unexpected(h2_error_to_transport(streams.error(), TransportError::grpc));
  H2ResponseState gate(std::move(streams->response), "h2", /*expected_status=*/0);
  co_return std::make_unique<GrpcStream>(std::move(streams->send), std::move(gate), std::move(driver), ex);
}

}  // namespace vesk::transport
