/*
 * Pins the default sniffer settings: sniffing is off, yet the ports, the 100 ms timeout and IP
 * parsing already hold usable values, so a changed default fails here.
 */
#include "common/sniffer_config.hpp"

#include <gtest/gtest.h>

namespace vesk::common {
namespace {

TEST(SnifferConfigTest, Defaults) {
  const SnifferConfig c = default_sniffer_config();
  EXPECT_FALSE(c.enable);
  EXPECT_EQ(c.tls_ports, (std::vector<std::uint16_t>{443, 8443}));
  EXPECT_EQ(c.http_ports, (std::vector<std::uint16_t>{80, 8080, 8880}));
  EXPECT_TRUE(c.force_domain.empty());
  EXPECT_TRUE(c.skip_domain.empty());
  EXPECT_EQ(c.timeout, std::chrono::milliseconds(100));
  EXPECT_TRUE(c.parse_pure_ip);
  EXPECT_FALSE(c.override_destination);
}

}  // namespace
}  // namespace vesk::common
