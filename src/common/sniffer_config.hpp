// Sniffer settings: when and where the listeners and the TUN stack read a TLS
// server name or an HTTP host from a connection's first bytes. The
// configuration build fills the record from the "sniffer" section.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::common {

struct SnifferConfig {
  // Ports on which the TLS server name is read.
  std::vector<std::uint16_t> tls_ports;
  // Ports on which the HTTP host is read.
  std::vector<std::uint16_t> http_ports;
  // From "force-domain" and "skip-domain"; empty when absent.
  std::vector<std::string> force_domain;
  std::vector<std::string> skip_domain;
  // How long a connection waits for the first bytes to sniff.
  std::chrono::milliseconds timeout{0};
  // Sniffing on or off.
  bool enable = false;
  // From "parse-pure-ip".
  bool parse_pure_ip = false;
  // From "override-destination".
  bool override_destination = false;

  bool operator==(const SnifferConfig&) const = default;
};

// default_sniffer_config: sniffing off; TLS ports 443 and 8443; HTTP ports
// 80, 8080 and 8880; no forced or skipped domains; timeout 100 ms;
// parse_pure_ip true; override_destination false.
SnifferConfig default_sniffer_config();

}  // namespace vesk::common
