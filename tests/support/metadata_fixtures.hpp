// Connection records that name only their destination, for matcher tests.
#pragma once

#include <string_view>

#include "common/metadata.hpp"

namespace vesk::test {

// host_metadata: a record whose destination is the host name `host`.
inline common::Metadata host_metadata(std::string_view host) {
  common::Metadata m;
  m.host = host;
  return m;
}

// ip_metadata: a record whose destination is the address `ip` (a valid
// literal).
inline common::Metadata ip_metadata(std::string_view ip) {
  common::Metadata m;
  m.destinationIP = *common::parse_ip_addr(ip);
  return m;
}

}  // namespace vesk::test
