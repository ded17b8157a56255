// Helpers for tests against real DNS servers: an unbound configuration that
// serves DNS over TLS with the fixture certificate, and counting what a
// server logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>

#include "support/tls_fixtures.hpp"

namespace vesk::test {

// write_unbound_dot_conf writes "unbound.conf" into `dir` and returns its
// path: DNS over TLS only, at 127.0.0.1:port with the fixture leaf for
// kFixtureHost, in the foreground without privileges; `local_data` records
// are answered statically in `zone`, everything else is refused.
inline std::filesystem::path write_unbound_dot_conf(const std::filesystem::path& dir, std::uint16_t port,
                                                    std::string_view zone,
                                                    std::initializer_list<std::string_view> local_data) {
  const auto& fx = TlsFixtures::get();
  const std::filesystem::path path = dir / "unbound.conf";
  std::ofstream conf(path);
  conf << "server:\n"
       << "  interface: 127.0.0.1@" << port << "\n  tls-port: " << port << "\n"
       << "  tls-service-key: \"" << fx.path("leaf.key").string() << "\"\n"
       << "  tls-service-pem: \"" << fx.path("leaf_chain.pem").string() << "\"\n"
       << "  do-ip6: no\n  do-daemonize: no\n  use-syslog: no\n  logfile: \"\"\n  chroot: \"\"\n"
       << "  username: \"\"\n  directory: \"" << dir.string() << "\"\n"
       << "  pidfile: \"" << (dir / "unbound.pid").string() << "\"\n"
       << "  access-control: 127.0.0.0/8 allow\n  module-config: \"iterator\"\n"
       << "  local-zone: \"" << zone << "\" static\n";
  for (std::string_view record : local_data) conf << "  local-data: \"" << record << "\"\n";
  conf << "  local-zone: \".\" refuse\n";
  return path;
}

// count_occurrences: how often `needle` stands in `text` (overlaps count).
inline int count_occurrences(std::string_view text, std::string_view needle) {
  int n = 0;
  for (std::size_t at = 0; (at = text.find(needle, at)) != std::string_view::npos; ++at) ++n;
  return n;
}

}  // namespace vesk::test
