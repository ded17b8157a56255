/*
 * Both calls return their error text at once, without reading their arguments or changing any
 * state, so a caller never gets a value from either.
 */
#include "platform/transparent_proxy.hpp"

namespace vesk::platform {

std::expected<void, std::string> install_redirect_rules(std::uint16_t, std::optional<std::uint32_t>,
                                                        std::span<const std::string>) {
  return std::unexpected("transparent proxy firewall not supported on this platform");
}

std::expected<sockaddr_storage, std::string> requested_destination(int) {
  return std::unexpected("transparent proxy not supported on this platform");
}

}  // namespace vesk::platform
