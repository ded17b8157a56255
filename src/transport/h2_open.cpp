/*
 * Takes a stream through handshake, driver start, optional readiness wait and request, in that
 * order, and stops at the first failure. The driver must be running before the request is sent,
 * because send_request waits for a result that the driver reports through shared state.
 */
#include "transport/h2_open.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/asio_frame_warning.hpp"
#include "common/async/strand_base.hpp"

namespace asio = boost::asio;

namespace vesk::transport {

asio::awaitable<std::expected<H2OpenedRequest, common::TransportError>> h2_open_request(
    common::BoxedStream inner, H2RequestHead head, bool wait_ready, common::TransportError (*variant)(std::string)) {
  auto handshake = h2_handshake(std::move(inner));
  auto hs = co_await std::move(handshake);
  if (!hs) co_return std::unexpected(h2_error_to_transport(hs.error(), variant));
  const auto ex = common::beneath_strand(co_await asio::this_coro::executor);
  // Aborted with the handle if anything below fails.
  common::TaskHandle<void> driver = common::spawn(ex, h2_connection_driver(std::move(hs->connection)));

  if (wait_ready) {
    auto wait = wait_send_ready(hs->sender);
    auto ready = co_await std::move(wait);
    if (!ready) {
      // The error is either the time-out or an H2Error. Elapsed is ruled out first because
      // std::get throws when the variant holds the other one.
      if (std::holds_alternative<common::Elapsed>(ready.error()))
        co_return std::unexpected(variant("timed out waiting for send readiness (open)"));
      co_return std::unexpected(h2_error_to_transport(std::get<H2Error>(ready.error()), variant));
    }
  }
  // Without the wait, the library holds the HEADERS back until the peer's
  // settings allow a stream.
  auto send = hs->sender.send_request(std::move(head));
  auto streams = co_await std::move(send);
  if (!streams) co_return std::unexpected(h2_error_to_transport(streams.error(), variant));
  // Until this move the local handle owns the driver; from here the caller does, and dropping the
  // result ends the connection's task.
  co_return H2OpenedRequest{std::move(*streams), std::move(driver), ex};
}

}  // namespace vesk::transport
