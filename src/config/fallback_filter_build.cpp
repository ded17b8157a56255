/*
 * Turns the optional raw section into the resolver's filter, working through addresses, then
 * domains, then the country database. Bad input is treated by kind: a bad CIDR can stop the build
 * in strict mode, while a database that cannot be read or opened costs the GeoIP gate alone,
 * whatever the mode. Because the CIDR list comes first, a strict failure returns before the
 * database file is touched.
 */
#include "config/fallback_filter_build.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/read_file_bounded.hpp"
#include "config/geodata.hpp"

namespace vesk::config {
namespace {

constexpr std::string_view kFallbackFilterBuildTarget = "vesk_config::dns_parser";
// Country databases run to tens of megabytes; a path that points at
// something far bigger is a mistake, not a database.
constexpr std::size_t kMaxCountryDbBytes = std::size_t{512} << 20;

}  // namespace

std::string normalize_fallback_domain(std::string_view text) {
  if (text.starts_with("*.")) return "+." + std::string(text.substr(2));
  return std::string(text);
}

ConfigResult<dns::FallbackFilter> build_fallback_filter(const std::optional<RawFallbackFilter>& raw,
                                                        const std::optional<std::string>& mmdb_path, bool strict) {
  // An absent section reads as an empty record, so it gets the same defaults as one without keys:
  // GeoIP on, code "CN".
  const RawFallbackFilter none;
  const RawFallbackFilter& r = raw ? *raw : none;
  dns::FallbackFilter f;
  const bool geoip = r.geoip.value_or(true);
  f.geoip_code = r.geoip_code.value_or("CN");

  if (r.ipcidr) {
    for (const std::string& text : *r.ipcidr) {
      auto net = common::parse_ip_net(text);
      if (net) {
        f.ipcidr.push_back(*net);
        continue;
      }
      if (strict)
        return std::unexpected(ConfigError{
            fmt::format("fallback-filter.ipcidr: invalid CIDR '{}': {} (strict mode)", text, net.error())});
      VESK_WARN(kFallbackFilterBuildTarget, "fallback-filter.ipcidr: skipping invalid CIDR '{}': {}", text, net.error());
    }
  }

  if (r.domain) {
    for (const std::string& text : *r.domain) {
      // "*.example.com" becomes "+.example.com" and goes in twice, as that and as "example.com"; a
      // plain "example.com" goes in once.
      const std::string d = normalize_fallback_domain(text);
      trie::domain_trie_insert_pattern(f.domain, d, {});
      if (d.starts_with("+.")) trie::domain_trie_insert_pattern(f.domain, std::string_view(d).substr(2), {});
    }
  }

  if (geoip) {
    const std::string path = mmdb_path ? *mmdb_path : default_country_mmdb_path().string();
    auto bytes = common::read_file_bounded(path, kMaxCountryDbBytes);
    // Folds read failures and open failures into one string error, so both end in the single
    // warning below.
    std::expected<std::shared_ptr<const dns::CountryReader>, std::string> reader =
        bytes ? dns::CountryReader::open_bytes(*bytes) : std::unexpected(std::string(bytes.error().what()));
    if (reader) {
      f.country_reader = std::move(*reader);
    } else {
      VESK_WARN(kFallbackFilterBuildTarget,
                "fallback-filter: geoip=true but GeoIP database not available at {}: {} \xE2\x80\x94 GeoIP gate "
                "disabled (Class B per ADR-0002). Download Country.mmdb to enable GeoIP-based fallback filtering.",
                path, reader.error());
    }
  }
  // Follows the reader, not the setting: a true flag here means country_reader is not null.
  f.geoip = f.country_reader != nullptr;
  return f;
}

}  // namespace vesk::config
