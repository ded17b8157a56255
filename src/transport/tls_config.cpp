/*
 * Unwraps bracketed IP addresses: "[::1]" becomes "::1".
 */
#include "transport/tls_config.hpp"

#include "common/ip_addr.hpp"

namespace vesk::transport {

std::string normalize_server_name(std::string_view text) {
  // The size test also keeps front() and back() off an empty string.
  if (text.size() > 1 && text.front() == '[' && text.back() == ']') {
    const std::string_view inner = text.substr(1, text.size() - 2);
    if (common::parse_ip_addr(inner)) return std::string(inner);
  }
  return std::string(text);
}

}  // namespace vesk::transport
