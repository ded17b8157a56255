/*
 * Checks how the "tun" section and max-connections of a parsed config become a TunConfig,
 * including the exact error texts and warnings. Most tests go through tun_config_build, which
 * parses YAML, starts a log capture and then runs build_tun_config, so that result and warnings
 * can be compared together. A table covers limits, wrong types and ignored settings, and separate
 * tests pin the defaults and a fully set section. The last test calls the auto-route and
 * outbound-interface helpers directly on a parsed section.
 */
#include "config/tun_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/raw_config_fixture.hpp"
#include "config/raw_config_reader.hpp"
#include "support/log_capture.hpp"

namespace vesk::config {
namespace {


// Keeps the warnings next to the result because a build can log some and then fail; both halves
// are checked in that case too.
struct TunConfigBuilt {
  ConfigResult<TunConfig> result;
  std::vector<std::string> warnings;
};

// The capture is created after parsing and before building, so the list holds what the build logs
// and nothing from reading the YAML. The events are fetched once the build has returned.
TunConfigBuilt tun_config_build(std::string_view yaml_text) {
  RawConfig c = parse_ok(yaml_text);
  test::LogCapture log("warn");
  auto r = build_tun_config(c.tun, c.max_connections);
  return {std::move(r), log.events()};
}

// Adds the level and target that the capture puts before each message, so expectations can state
// the message alone.
std::string tun_config_warn(std::string_view message) { return "WARN vesk_config::tun: " + std::string(message); }

// For literals known to be valid: the parse result is dereferenced unchecked.
common::IpNet net(std::string_view text) { return *common::parse_ip_net(text); }

TEST(TunConfigTest, DefaultsWithoutASection) {
  TunConfigBuilt b = tun_config_build("max-connections: 9");
  ASSERT_TRUE(b.result);
  TunConfig want;
  want.max_connections = 9;
  // This comparison alone would not notice a changed default, since both sides would change
  // together. The literal values checked after it pin the defaults themselves.
  EXPECT_EQ(*b.result, want);
  EXPECT_FALSE(want.enable);
  EXPECT_EQ(want.mtu, 1500);
  EXPECT_EQ(want.inet4_address, net("172.19.0.1/30"));
  EXPECT_TRUE(want.auto_route);
  EXPECT_FALSE(want.auto_route_global);
  EXPECT_EQ(want.udp_timeout, std::chrono::seconds(60));
  EXPECT_TRUE(b.warnings.empty());
  // With neither a section nor a max-connections value, the limit is 256.
  EXPECT_EQ(build_tun_config(std::nullopt, std::nullopt)->max_connections, 256u);
  // An empty section: the same values, and enable stays false.
  TunConfigBuilt empty = tun_config_build("tun: {}");
  ASSERT_TRUE(empty.result);
  EXPECT_EQ(*empty.result, TunConfig{});
}

TEST(TunConfigTest, BuildOutcomes) {
  // One YAML text with its expected error and warnings. The warnings are compared as a whole list
  // in order, for failing builds as well, so a row with an empty list also demands silence.
  struct Case {
    const char* what;
    std::string yaml;
    std::string error;  // empty: builds
    std::vector<std::string> warnings;
  };
  // Expected where an IPv6 address is given without global routing. Null and an empty list count
  // as not given and stay silent. With two entries, the warning about the count comes before this
  // one. A value of the wrong type, such as true or 64, is an error even though the address would
  // not have been used.
  const std::string v6_ignored = tun_config_warn(
      "tun.inet6-address: only used with 'auto-route: global'; ignored (the device stays IPv4-only)");
  // Limits are tested on both sides: mtu 1280 builds and 1279 fails; udp-timeout 315360000 builds,
  // while 315360001 and 0 fail. For auto-route the YAML type matters as well as the text: plain
  // true is a boolean, but quoted 'true' is a string outside the accepted words and is rejected,
  // as is 'Global' with a capital.
  const Case cases[] = {
      {"mtu at the minimum", "tun: {mtu: 1280}", "", {}},
      {"mtu below the minimum", "tun: {mtu: 1279}", "tun.mtu: 1279 is below the minimum 1280 required by the userspace stack", {}},
      {"inet4 not a network", "tun: {inet4-address: 10.0.0.1}",
       "tun.inet4-address: invalid CIDR '10.0.0.1': invalid IP address syntax", {}},
      {"inet4 given IPv6", "tun: {inet4-address: 'fd00::1/64'}",
       "tun.inet4-address: invalid CIDR 'fd00::1/64': invalid IPv4 address syntax", {}},
      {"udp-timeout at the ceiling", "tun: {udp-timeout: 315360000}", "", {}},
      {"udp-timeout above the ceiling", "tun: {udp-timeout: 315360001}",
       "tun.udp-timeout: 315360001s exceeds the 315360000s ceiling", {}},
      {"udp-timeout zero", "tun: {udp-timeout: 0}", "tun.udp-timeout: must be at least 1 second", {}},
      {"auto-route text compared exactly", "tun: {auto-route: Global}",
       "tun.auto-route: unknown value 'Global' (expected true, false, fake-ip, or global)", {}},
      {"auto-route quoted true", "tun: {auto-route: 'true'}",
       "tun.auto-route: unknown value 'true' (expected true, false, fake-ip, or global)", {}},
      {"dns-hijack entries", "tun: {dns-hijack: ['any:53', 'tcp://1.2.3.4:53', '53', '0.0.0.0:5353', 'x']}", "",
       {tun_config_warn("tun.dns-hijack: entry '0.0.0.0:5353' is not a :53 target; vesk only hijacks UDP port 53 \xE2\x80\x94 entry "
             "ignored"),
        tun_config_warn("tun.dns-hijack: entry 'x' is not a :53 target; vesk only hijacks UDP port 53 \xE2\x80\x94 entry ignored")}},
      {"outbound-interface without global", "tun: {outbound-interface: eth0}", "",
       {tun_config_warn("tun.outbound-interface: only used with 'auto-route: global'; ignored in fake-ip mode")}},
      {"outbound-interface empty", "tun: {outbound-interface: ''}", "", {}},
      {"inet6 list with global", "tun: {auto-route: global, inet6-address: ['fd00::1/64', 'fd01::1/64']}", "",
       {tun_config_warn("tun.inet6-address: 2 entries given; vesk assigns one IPv6 address to the device \xE2\x80\x94 only the "
             "first is used")}},
      {"inet6 list in fake-ip mode", "tun: {auto-route: true, inet6-address: ['fd00::1/64', 'fd01::1/64']}", "",
       {tun_config_warn("tun.inet6-address: 2 entries given; vesk assigns one IPv6 address to the device \xE2\x80\x94 only the "
             "first is used"),
        v6_ignored}},
      {"inet6 with auto-route off in global text", "tun: {auto-route: false, inet6-address: 'fd00::1/64'}", "", {v6_ignored}},
      {"inet6 empty list", "tun: {inet6-address: []}", "", {}},
      {"inet6 null", "tun: {inet6-address: ~}", "", {}},
      {"inet6 not a network", "tun: {auto-route: global, inet6-address: 'fd00::1'}",
       "tun.inet6-address: invalid CIDR 'fd00::1': invalid IP address syntax", {}},
      {"inet6 given IPv4", "tun: {auto-route: global, inet6-address: '10.0.0.0/8'}",
       "tun.inet6-address: invalid CIDR '10.0.0.0/8': invalid IPv6 address syntax", {}},
      {"inet6 boolean", "tun: {inet6-address: true}",
       "tun.inet6-address: expected a CIDR string or a list of them, got Bool(true)", {}},
      {"inet6 number", "tun: {inet6-address: 64}",
       "tun.inet6-address: expected a CIDR string or a list of them, got Number(64)", {}},
      {"inet6 float", "tun: {inet6-address: 1.0}",
       "tun.inet6-address: expected a CIDR string or a list of them, got Number(1.0)", {}},
      {"inet6 mapping", "tun: {inet6-address: {a: [1, x]}}",
       "tun.inet6-address: expected a CIDR string or a list of them, got Mapping {String(\"a\"): Sequence [Number(1), "
       "String(\"x\")]}",
       {}},
      {"inet6 tagged string", "tun: {inet6-address: !c 'fd00::1/64'}",
       "tun.inet6-address: expected a CIDR string or a list of them, got TaggedValue { tag: !c, value: "
       "String(\"fd00::1/64\") }",
       {}},
      {"inet6 first element not a string", "tun: {inet6-address: [~, 'fd00::1/64']}",
       "tun.inet6-address: expected a CIDR string, got Null",
       {tun_config_warn("tun.inet6-address: 2 entries given; vesk assigns one IPv6 address to the device \xE2\x80\x94 only the "
             "first is used")}},
      {"inet6 first element quoted text", "tun: {inet6-address: [[\"a\\\"b\"]]}",
       "tun.inet6-address: expected a CIDR string, got Sequence [String(\"a\\\"b\")]", {}},
      {"unsupported keys in order, null ones skipped",
       "tun: {exclude-uid: [1], stack: system, strict-route: ~, mtu-v6: 1500, route-address: !t ~}", "",
       {tun_config_warn("tun.stack: field is not supported in vesk and will be ignored; remove it to suppress this warning"),
        tun_config_warn("tun.mtu-v6: field is not supported in vesk and will be ignored; remove it to suppress this warning"),
        tun_config_warn("tun.route-address: field is not supported in vesk and will be ignored; remove it to suppress this warning"),
        tun_config_warn("tun.exclude-uid: field is not supported in vesk and will be ignored; remove it to suppress this warning")}},
      // The first failing check ends the build; warnings before it stand.
      {"warnings precede the mtu check", "tun: {stack: gvisor, mtu: 1000, udp-timeout: 0}",
       "tun.mtu: 1000 is below the minimum 1280 required by the userspace stack",
       {tun_config_warn("tun.stack: field is not supported in vesk and will be ignored; remove it to suppress this warning")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TunConfigBuilt b = tun_config_build(c.yaml);
    // A successful build is mapped to the empty string, so one comparison covers both outcomes and
    // an unexpected failure shows its message.
    EXPECT_EQ(b.result ? std::string() : b.result.error().message, c.error);
    // Order matters here. Unsupported keys are reported in a fixed order, not that of the text:
    // exclude-uid is written first but reported last. A null value such as "strict-route: ~" gives
    // no warning, whereas the tagged null "!t ~" counts as a value and does.
    EXPECT_EQ(b.warnings, c.warnings);
  }
}

TEST(TunConfigTest, ResultFields) {
  // The values differ from the defaults, for example mtu 9000 against 1500, udp-timeout 90 against
  // 60 and max-connections 64 against 256, so a key that was not carried over would show.
  TunConfigBuilt b = tun_config_build(R"(
max-connections: 64
tun:
  enable: true
  device: vesk0
  mtu: 9000
  inet4-address: 10.9.0.1/24
  auto-route: global
  outbound-interface: eth1
  inet6-address: fd00::1/126
  dns-hijack: ['udp://any:53']
  udp-timeout: 90
)");
  // Stops the test on failure, because the reference taken next points into the result.
  ASSERT_TRUE(b.result) << b.result.error().message;
  const TunConfig& t = *b.result;
  EXPECT_TRUE(t.enable);
  EXPECT_EQ(t.device, "vesk0");
  EXPECT_EQ(t.mtu, 9000);
  EXPECT_EQ(t.inet4_address, net("10.9.0.1/24"));
  EXPECT_EQ(t.inet6_address, net("fd00::1/126"));
  EXPECT_TRUE(t.auto_route && t.auto_route_global);
  EXPECT_EQ(t.outbound_interface, "eth1");
  EXPECT_TRUE(t.dns_hijack);
  EXPECT_EQ(t.udp_timeout, std::chrono::seconds(90));
  EXPECT_EQ(t.max_connections, 64u);
  // Global routing is what keeps this silent: both outbound-interface and inet6-address would draw
  // a warning without it.
  EXPECT_TRUE(b.warnings.empty());

  // An empty device name counts as not set, and an empty dns-hijack list leaves hijacking off.
  EXPECT_EQ(tun_config_build("tun: {device: ''}").result->device, std::nullopt);
  EXPECT_FALSE(tun_config_build("tun: {dns-hijack: []}").result->dns_hijack);
}

TEST(TunConfigTest, AutoRouteAndOutboundInterface) {
  // Each pair holds whether routes are set up, then whether that is global. A missing key, true
  // and fake-ip all mean the same: on, but not global.
  const std::pair<std::string, AutoRoute> cases[] = {
      {"tun: {}", {true, false}},
      {"tun: {auto-route: true}", {true, false}},
      {"tun: {auto-route: fake-ip}", {true, false}},
      {"tun: {auto-route: global}", {true, true}},
      {"tun: {auto-route: false}", {false, false}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_auto_route(*parse_ok(text).tun), want);
  }
  EXPECT_EQ(configured_outbound_interface(*parse_ok("tun: {outbound-interface: eth0}").tun), "eth0");
  // An empty string gives the same result as a missing key, which fits the table above, where an
  // empty outbound-interface draws no warning.
  EXPECT_EQ(configured_outbound_interface(*parse_ok("tun: {outbound-interface: ''}").tun), std::nullopt);
  EXPECT_EQ(configured_outbound_interface(*parse_ok("tun: {}").tun), std::nullopt);
}

}  // namespace
}  // namespace vesk::config
