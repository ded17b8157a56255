/*
 * Feeds YAML text through parse_raw_config and build_sniffer_config, then checks the resulting
 * settings or error together with the warnings logged on the way. sniffer_settings_build does both
 * steps for the tests and records log output from the second one only. Warning lists are compared
 * whole and in order, so an extra or missing message fails a test as surely as a wrong setting.
 */
#include "config/sniffer_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/raw_config_reader.hpp"
#include "support/log_capture.hpp"

namespace vesk::config {
namespace {

struct SnifferSettingsBuilt {
  ConfigResult<common::SnifferConfig> result;
  std::vector<std::string> warnings;
};

// Capture starts after the raw parse, so the warnings come from building the sniffer settings
// alone. They are read before the capture goes out of scope.
SnifferSettingsBuilt sniffer_settings_build(std::string_view yaml_text, bool strict = false) {
  auto c = parse_raw_config(yaml_text);
  EXPECT_TRUE(c) << c.error().message;
  test::LogCapture log("warn");
  auto r = build_sniffer_config(c->sniffer, c->tproxy_sni, strict);
  return {std::move(r), log.events()};
}

std::string sniffer_settings_warn(std::string_view message) { return "WARN vesk_config::sniffer: " + std::string(message); }

using Ports = std::vector<std::uint16_t>;

// The message names the protocol as QUIC however the key was written: the full example below
// spells it "Quic" and expects this same text. An unknown protocol is reported in the user's
// spelling instead.
const std::string kQuic = sniffer_settings_warn("sniffer.sniff.QUIC is not implemented in vesk; ignoring");

// A missing sniff key and an empty sniff map give different errors. A QUIC entry does not count as
// a configured port, so enabling with QUIC alone fails, and its warning is still logged. The
// timeout is checked even when enable is absent; 0 and 60001 sit just outside the accepted range.
TEST(SnifferSettingsTest, Errors) {
  struct Case {
    const char* what;
    std::string yaml;
    bool strict;
    std::string error;
    // Left out of a case, this means that no warning may appear beside the error.
    std::vector<std::string> warnings = {};
  };
  const Case cases[] = {
      {"enable without sniff", "sniffer: {enable: true}", false,
       "sniffer.enable is true but sniffer.sniff map is absent or empty"},
      {"enable with only QUIC", "sniffer: {enable: true, sniff: {QUIC: {ports: [443]}}}", false,
       "sniffer.sniff is present and enable: true, but no ports are configured for any supported protocol (TLS/HTTP)",
       {kQuic}},
      {"enable with an empty sniff map", "sniffer: {enable: true, sniff: {}}", false,
       "sniffer.sniff is present and enable: true, but no ports are configured for any supported protocol (TLS/HTTP)"},
      {"timeout zero", "sniffer: {timeout: 0}", false, "sniffer.timeout must be between 1 and 60000 ms, got 0"},
      {"timeout above the bound", "sniffer: {timeout: 60001}", false,
       "sniffer.timeout must be between 1 and 60000 ms, got 60001"},
      {"unknown protocol in strict mode", "sniffer: {sniff: {Smtp: {ports: [25]}}}", true,
       "sniffer.sniff.Smtp: unknown protocol (strict mode); supported: TLS, HTTP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SnifferSettingsBuilt b = sniffer_settings_build(c.yaml, c.strict);
    ASSERT_FALSE(b.result);
    EXPECT_EQ(b.result.error().message, c.error);
    EXPECT_EQ(b.warnings, c.warnings);
  }
}

TEST(SnifferSettingsTest, Settings) {
  // No section: the defaults, silently.
  SnifferSettingsBuilt none = sniffer_settings_build("{}");
  ASSERT_TRUE(none.result);
  EXPECT_EQ(*none.result, common::default_sniffer_config());
  EXPECT_TRUE(none.warnings.empty());

  // No section but the old flag: TLS on 443 only, with the deprecation.
  SnifferSettingsBuilt legacy = sniffer_settings_build("tproxy-sni: true");
  ASSERT_TRUE(legacy.result);
  // Starts from the defaults so that the whole-struct comparison also proves that the old flag
  // changes nothing beyond enable and the two port lists.
  common::SnifferConfig want = common::default_sniffer_config();
  want.enable = true;
  want.tls_ports = {443};
  want.http_ports = {};
  EXPECT_EQ(*legacy.result, want);
  EXPECT_EQ(legacy.warnings,
            std::vector<std::string>{sniffer_settings_warn(
                "`tproxy_sni` is deprecated; migrate to the top-level `sniffer:` block. Accepting as `sniffer.enable: "
                "true, sniff.TLS.ports: [443]` for this release. Will be removed in a future version.")});

  SnifferSettingsBuilt full = sniffer_settings_build(R"(
tproxy-sni: true
sniffer:
  enable: true
  timeout: 60000
  force-dns-mapping: true
  parse-pure-ip: false
  override-destination: true
  force-domain: [a.example]
  sniff:
    TLS: {ports: [1]}
    http: {ports: [80, 8080-8081]}
    Quic: ~
    Smtp: {ports: [25]}
    tls: {ports: [443]}
)");
  // The old flag is set here as well, but the section takes over completely and the flag only adds
  // a warning.
  ASSERT_TRUE(full.result) << full.result.error().message;
  const common::SnifferConfig& c = *full.result;
  EXPECT_TRUE(c.enable);
  // Protocol names match without regard to case, so TLS and tls are one protocol. The second list
  // replaces the first: the result is {443}, not {1, 443}.
  EXPECT_EQ(c.tls_ports, (Ports{443}));  // the later spelling wins
  // A range is expanded with both ends included, so "8080-8081" adds two ports after 80.
  EXPECT_EQ(c.http_ports, (Ports{80, 8080, 8081}));
  // 60000 is the highest timeout accepted; one more is an error in the table above.
  EXPECT_EQ(c.timeout, std::chrono::milliseconds(60000));
  EXPECT_FALSE(c.parse_pure_ip);
  EXPECT_TRUE(c.override_destination);
  EXPECT_EQ(c.force_domain, std::vector<std::string>{"a.example"});
  EXPECT_TRUE(c.skip_domain.empty());
  // Neither the null Quic entry nor the unknown Smtp one stops the build in lenient mode. Strict
  // mode turns an unknown protocol into an error.
  EXPECT_EQ(full.warnings,
            (std::vector<std::string>{
                sniffer_settings_warn("`tproxy_sni` is deprecated; migrate to the top-level `sniffer:` block. `sniffer:` wins; "
                     "`tproxy_sni` is ignored."),
                sniffer_settings_warn("sniffer.force-dns-mapping is accepted and ignored: vesk always maps fake-ip / snooped "
                     "destinations back to their domain via the DNS reverse table, so the flag has no effect"),
                kQuic, sniffer_settings_warn("sniffer.sniff.Smtp: unknown protocol, ignoring")}));

  // A present section starts from empty port lists, not the defaults.
  SnifferSettingsBuilt off = sniffer_settings_build("sniffer: {enable: false}");
  ASSERT_TRUE(off.result);
  EXPECT_TRUE(off.result->tls_ports.empty() && off.result->http_ports.empty());
  // Keys left out of a present section still get values of their own: 100 ms for the timeout and
  // true for parse_pure_ip. Only the port lists begin empty.
  EXPECT_EQ(off.result->timeout, std::chrono::milliseconds(100));
  EXPECT_TRUE(off.result->parse_pure_ip);
  SnifferSettingsBuilt entry_without_ports = sniffer_settings_build("sniffer: {sniff: {TLS: ~, HTTP: {ports: [80]}}}");
  // A null TLS entry is accepted and leaves its list empty; naming the protocol does not bring in
  // default ports.
  ASSERT_TRUE(entry_without_ports.result);
  EXPECT_TRUE(entry_without_ports.result->tls_ports.empty());
}

}  // namespace
}  // namespace vesk::config
