#include "transport/h2_layer.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/asio_frame_warning.hpp"
#include "common/async/strand_base.hpp"
#include "common/async/task.hpp"
#include "common/crypto/random.hpp"
#include "transport/h2_connection.hpp"
#include "transport/h2_request_target.hpp"
#include "transport/h2_stream.hpp"

namespace asio = boost::asio;

namespace vesk::transport {
namespace {

using common::TransportError;

// pick_host: one entry, uniformly (the bias of a 64-bit draw taken modulo a
// list this short is negligible).
const std::string& pick_host(const std::vector<std::string>& hosts) {
  return hosts[common::crypto::system_random().next_u64() % hosts.size()];
}

}  // namespace

H2Layer::H2Layer(std::string path, std::vector<std::string> hosts)
    : path_(std::move(path)), hosts_(std::move(hosts)) {}

asio::awaitable<std::expected<common::BoxedStream, TransportError>> H2Layer::connect(
    common::BoxedStream inner) const {
  if (hosts_.empty()) co_return std::unexpected(TransportError::config("h2: hosts must not be empty"));
  auto target = parse_request_uri(fmt::format("http://{}{}", pick_host(hosts_), path_));
  if (!target) co_return std::unexpected(TransportError::config("h2: invalid request config: " + target.error()));

  auto handshake = h2_handshake(std::move(inner));
  auto hs = co_await std::move(handshake);
  if (!hs) co_return std::unexpected(h2_error_to_transport(hs.error(), TransportError::h2));
  const auto ex = common::beneath_strand(co_await asio::this_coro::executor);
  // Aborted with the handle if anything below fails.
  common::TaskHandle<void> driver = common::spawn(ex, h2_connection_driver(std::move(hs->connection)));

  auto wait = wait_send_ready(hs->sender);
  auto ready = co_await std::move(wait);
  if (!ready) {
    if (std::holds_alternative<common::Elapsed>(ready.error()))
      co_return std::unexpected(TransportError::h2("timed out waiting for send readiness (open)"));
    co_return std::unexpected(h2_error_to_transport(std::get<H2Error>(ready.error()), TransportError::h2));
  }

  auto send = hs->sender.send_request(H2RequestHead{"POST", std::move(*target), {}});
  auto streams = co_await std::move(send);
  if (!streams) co_return std::unexpected(h2_error_to_transport(streams.error(), TransportError::h2));
  H2ResponseState gate(std::move(streams->response), "h2", /*expected_status=*/0);
  co_return std::make_unique<H2Stream>(std::move(streams->send), std::move(gate), std::move(driver), ex);
}

}  // namespace vesk::transport
