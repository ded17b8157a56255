/*
 * Turns a connection's desync flag into a Proxy error; it only reads the flag, so repeated calls
 * while it is set fail alike.
 */
#include "common/outbound/uot_desync.hpp"

namespace vesk::common {

std::expected<void, ProxyError> check_uot_desync(const std::atomic<bool>& desynced) {
  if (desynced.load(std::memory_order_acquire))
    return std::unexpected(
        ProxyError::proxy("udp-over-tcp: connection desynced by an earlier incomplete frame"));
  return {};
}

}  // namespace vesk::common
