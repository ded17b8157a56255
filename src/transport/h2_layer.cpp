/*
 * Opens one POST over an inner stream and joins its upload half, its gated download half and the
 * connection's driver into a single stream. Configuration is checked first, so bad hosts or a bad
 * path are reported before any handshake starts.
 */
#include "transport/h2_layer.hpp"

#include <fmt/format.h>

#include "common/asio_frame_warning.hpp"
#include "common/crypto/random.hpp"
#include "transport/h2_open.hpp"
#include "transport/h2_request_target.hpp"
#include "transport/h2_stream.hpp"

namespace asio = boost::asio;

namespace vesk::transport {
namespace {

using common::TransportError;

// pick_host: one entry, uniformly (the bias of a 64-bit draw taken modulo a
// list this short is negligible).
const std::string& pick_host(const std::vector<std::string>& hosts) {
  // The list must not be empty, or the modulo divides by zero; connect checks that before calling.
  return hosts[common::crypto::system_random().next_u64() % hosts.size()];
}

}  // namespace

H2Layer::H2Layer(std::string path, std::vector<std::string> hosts)
    : path_(std::move(path)), hosts_(std::move(hosts)) {}

asio::awaitable<std::expected<common::BoxedStream, TransportError>> H2Layer::connect(
    common::BoxedStream inner) const {
  if (hosts_.empty()) co_return std::unexpected(TransportError::config("h2: hosts must not be empty"));
  // The path is appended as it stands, so it needs its own leading "/" or "?": host "a" with path
  // "x" would read as authority "ax".
  auto target = parse_request_uri(fmt::format("http://{}{}", pick_host(hosts_), path_));
  if (!target) co_return std::unexpected(TransportError::config("h2: invalid request config: " + target.error()));

  auto opening = h2_open_request(std::move(inner), H2RequestHead{"POST", std::move(*target), {}},
                                 /*wait_ready=*/true, TransportError::h2);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // The response head has not been awaited yet. The gate gets no deadline, so a peer that stays
  // silent holds up ready() rather than failing the connect.
  H2ResponseState gate(std::move(opened->streams.response), "h2", /*expected_status=*/0);
  co_return std::make_unique<H2Stream>(std::move(opened->streams.send), std::move(gate), std::move(opened->driver),
                                       opened->ex);
}

}  // namespace vesk::transport
