// Credentials and server address text shared by the HTTP CONNECT and SOCKS5
// clients.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/ip_addr.hpp"

namespace vesk::proxy {

// A user name with its password. Never logged, never put in an error text.
struct ProxyCredentials {
  std::string username;
  std::string password;
};

// fmt_server_addr: "host:port", with an IPv6 literal host in brackets so
// that the last ':' separates the port ("[::1]:443").
inline std::string fmt_server_addr(std::string_view host, std::uint16_t port) {
  const bool bare_v6 = !host.starts_with('[') && common::parse_ipv6_addr(host).has_value();
  return bare_v6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

}  // namespace vesk::proxy
