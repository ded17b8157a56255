/*
 * Supplies the starting sniffer settings; the two domain lists keep their empty default.
 */
#include "common/sniffer_config.hpp"

namespace vesk::common {

SnifferConfig default_sniffer_config() {
  SnifferConfig c;
  c.tls_ports = {443, 8443};
  c.http_ports = {80, 8080, 8880};
  c.timeout = std::chrono::milliseconds(100);
  c.enable = false;
  c.parse_pure_ip = true;
  c.override_destination = false;
  return c;
}

}  // namespace vesk::common
