/*
 * Turns the optional sniffer section, or the older tproxy_sni flag when that section is absent,
 * into sniffer settings. With neither, the common defaults are returned. The first invalid value
 * ends the build with an error, while deprecated or ignored keys only log a warning.
 */
#include "config/sniffer_settings.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/unicode_text.hpp"

namespace vesk::config {
namespace {

constexpr std::string_view kSnifferTarget = "vesk_config::sniffer";
constexpr std::uint16_t kTlsPort = 443;

ConfigError sniffer_settings_fail(std::string text) { return ConfigError{std::move(text)}; }

}  // namespace

ConfigResult<common::SnifferConfig> build_sniffer_config(const std::optional<RawSniffer>& raw,
                                                         std::optional<bool> tproxy_sni, bool strict) {
  // An unset flag counts as false, so neither case logs the deprecation warning.
  const bool legacy_sni = tproxy_sni.value_or(false);
  if (!raw) {
    if (!legacy_sni) return common::default_sniffer_config();
    VESK_WARN(kSnifferTarget,
              "`tproxy_sni` is deprecated; migrate to the top-level `sniffer:` block. Accepting as `sniffer.enable: "
              "true, sniff.TLS.ports: [443]` for this release. Will be removed in a future version.");
    common::SnifferConfig c = common::default_sniffer_config();
    c.enable = true;
    c.tls_ports = {kTlsPort};
    // The old flag stands for TLS on port 443 alone, so HTTP ports taken from the defaults are
    // cleared.
    c.http_ports.clear();
    return c;
  }
  const RawSniffer& s = *raw;
  if (legacy_sni)
    VESK_WARN(kSnifferTarget,
              "`tproxy_sni` is deprecated; migrate to the top-level `sniffer:` block. `sniffer:` wins; `tproxy_sni` "
              "is ignored.");
  if (s.force_dns_mapping.value_or(false))
    VESK_WARN(kSnifferTarget,
              "sniffer.force-dns-mapping is accepted and ignored: vesk always maps fake-ip / snooped destinations back "
              "to their domain via the DNS reverse table, so the flag has no effect");

  const std::uint64_t timeout = s.timeout.value_or(kDefaultSnifferTimeoutMs);
  // Checked even when the sniffer is disabled: 0 and 60001 both fail. The bound also keeps the
  // later cast to a signed count from overflowing.
  if (timeout < kMinSnifferTimeoutMs || timeout > kMaxSnifferTimeoutMs)
    return std::unexpected(sniffer_settings_fail(fmt::format("sniffer.timeout must be between 1 and 60000 ms, got {}", timeout)));

  const bool enable = s.enable.value_or(false);
  common::SnifferConfig c;
  if (!s.sniff) {
    // A missing map is an error only when sniffing is enabled; a disabled section may omit it.
    if (enable) return std::unexpected(sniffer_settings_fail("sniffer.enable is true but sniffer.sniff map is absent or empty"));
  } else {
    // File order: of two spellings of one protocol, the later wins.
    for (const auto& [name, protocol] : *s.sniff) {
      // Protocol names match in any letter case, while messages show the name as written.
      const std::string upper = common::to_upper_full(name);
      // A protocol without ports yields an empty list, which still replaces an earlier one: "TLS"
      // with 443 followed by a bare "tls" leaves no TLS ports.
      std::vector<std::uint16_t> ports = protocol.ports.value_or(std::vector<std::uint16_t>{});
      if (upper == "TLS") {
        c.tls_ports = std::move(ports);
      } else if (upper == "HTTP") {
        c.http_ports = std::move(ports);
      } else if (upper == "QUIC") {
        // Tested before the strict branch, so QUIC gives a warning even in strict mode, where
        // other unknown names fail.
        VESK_WARN(kSnifferTarget, "sniffer.sniff.QUIC is not implemented in vesk; ignoring");
      } else if (strict) {
        return std::unexpected(
            sniffer_settings_fail(fmt::format("sniffer.sniff.{}: unknown protocol (strict mode); supported: TLS, HTTP", name)));
      } else {
        VESK_WARN(kSnifferTarget, "sniffer.sniff.{}: unknown protocol, ignoring", name);
      }
    }
    // One protocol with ports is enough: TLS on 443 with an empty HTTP list passes. Two empty
    // lists pass only while disabled.
    if (enable && c.tls_ports.empty() && c.http_ports.empty())
      return std::unexpected(sniffer_settings_fail(
          "sniffer.sniff is present and enable: true, but no ports are configured for any supported protocol "
          "(TLS/HTTP)"));
  }
  c.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(timeout));
  c.force_domain = s.force_domain.value_or(std::vector<std::string>{});
  c.skip_domain = s.skip_domain.value_or(std::vector<std::string>{});
  c.enable = enable;
  // Unlike the other switches here, this one is on unless the section turns it off.
  c.parse_pure_ip = s.parse_pure_ip.value_or(true);
  c.override_destination = s.override_destination.value_or(false);
  return c;
}

}  // namespace vesk::config
