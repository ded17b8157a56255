// The synthetic rule lists of the rule benchmarks (fixed seed): a few dozen
// DOMAIN-KEYWORD first, then about 90% DOMAIN and DOMAIN-SUFFIX, about 9%
// IP-CIDR, some GEOIP on synthetic country sets, and MATCH last; with hosts
// and addresses that hit them. Beside them, a list of DOMAIN-REGEX lines
// shaped like the public blocking lists.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "rules/geo_index.hpp"
#include "rules/ip_set.hpp"
#include "rules/target_check.hpp"

namespace vesk::bench {

inline constexpr std::uint32_t kSeed = 20261216;
inline constexpr std::size_t kKeywords = 36;
inline constexpr std::size_t kCountries = 8;
inline constexpr std::size_t kGeoIpRules = 16;

inline const char* const kTlds[] = {"com", "net", "org", "io", "cn", "de", "uk", "jp", "ru", "app"};
inline const char* const kTargets[] = {"PROXY", "DIRECT", "REJECT", "Media", "Apple"};

inline std::string random_label(std::mt19937_64& rng) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(3 + rng() % 10, 'a');
  for (char& c : s) c = kChars[rng() % (sizeof(kChars) - 1)];
  return s;
}

inline std::string random_name(std::mt19937_64& rng) {
  std::string name = random_label(rng) + "." + kTlds[rng() % std::size(kTlds)];
  if (rng() % 3 == 0) name = random_label(rng) + "." + name;
  return name;
}

inline common::IpAddr random_v4(std::mt19937_64& rng) { return common::IpAddr::v4(static_cast<std::uint32_t>(rng())); }

inline rules::IpSetPtr random_country(std::mt19937_64& rng) {
  rules::IpSetBuilder b;
  for (int i = 0; i < 2000; ++i)
    rules::ip_set_add(b, *common::IpNet::make(random_v4(rng), static_cast<std::uint8_t>(16 + rng() % 9)));
  return std::make_shared<const rules::IpSet>(rules::ip_set_finish(b));
}

struct Workload {
  std::vector<std::string> lines;
  std::vector<std::string> domain_hosts;  // hosts under a listed domain rule
  std::vector<common::IpAddr> listed_ips;  // addresses inside a listed network
};

inline Workload make_workload(std::size_t size, std::mt19937_64& rng) {
  Workload w;
  const auto target = [&] { return kTargets[rng() % std::size(kTargets)]; };
  for (std::size_t i = 0; i < kKeywords; ++i) w.lines.push_back(fmt::format("DOMAIN-KEYWORD,kw{}{},{}", random_label(rng), i, target()));
  const std::size_t rest = size - kKeywords - kGeoIpRules - 1;
  const std::size_t cidrs = rest / 10;
  for (std::size_t i = 0; i < rest - cidrs; ++i) {
    const std::string name = random_name(rng);
    if (rng() % 2 == 0) {
      w.lines.push_back(fmt::format("DOMAIN,{},{}", name, target()));
      w.domain_hosts.push_back(name);
    } else {
      w.lines.push_back(fmt::format("DOMAIN-SUFFIX,{},{}", name, target()));
      w.domain_hosts.push_back(rng() % 2 ? name : random_label(rng) + "." + name);
    }
  }
  for (std::size_t i = 0; i < cidrs; ++i) {
    const auto net = *common::IpNet::make(random_v4(rng), static_cast<std::uint8_t>(12 + rng() % 17));
    w.lines.push_back(fmt::format("IP-CIDR,{},{},no-resolve", net.trunc().to_string(), target()));
    w.listed_ips.push_back(net.network());
  }
  for (std::size_t i = 0; i < kGeoIpRules; ++i)
    w.lines.push_back(fmt::format("GEOIP,C{},{}", i % kCountries, target()));
  w.lines.push_back("MATCH,PROXY");
  return w;
}

// make_regex_list: `count` DOMAIN-REGEX lines in the shapes ad-blocking and
// tracker lists carry (an anchored name with any subdomain, numbered ad
// hosts, families of tracking prefixes, random-looking subdomains, short
// alternations), each shape with its own random names.
inline std::vector<std::string> make_regex_list(std::size_t count, std::mt19937_64& rng) {
  static const char* const kPrefixes[] = {"ad", "ads", "adserver", "banner", "track", "tracker", "pixel",
                                          "stat", "stats", "metric", "metrics", "telemetry", "beacon", "log"};
  static const char* const kCheapTlds[] = {"xyz", "top", "click", "live", "site", "online", "info", "biz"};
  const auto tld = [&] { return kTlds[rng() % std::size(kTlds)]; };
  const auto prefix = [&] { return kPrefixes[rng() % std::size(kPrefixes)]; };
  std::vector<std::string> lines;
  lines.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string l = random_label(rng);
    std::string re;
    switch (i % 8) {
      case 0: re = fmt::format("^(.+\\.)?{}\\.{}$", l, tld()); break;
      case 1: re = fmt::format("^ad[sxv]?[0-9]*\\.{}\\.{}$", l, tld()); break;
      case 2: re = fmt::format("^({}|{}|{})[0-9-]*\\.{}\\.", prefix(), prefix(), prefix(), l); break;
      case 3: re = fmt::format("^[a-z0-9]{{8,16}}\\.{}\\.(com|net)$", l); break;
      case 4: re = fmt::format("(^|\\.){}[0-9]{{1,3}}\\.{}$", l, kCheapTlds[rng() % std::size(kCheapTlds)]); break;
      case 5: re = fmt::format("^{}-?(cdn|edge|static)[0-9]*\\.{}\\.{}$", l, random_label(rng), tld()); break;
      case 6: re = fmt::format("^(www\\.)?{}(-[a-z]+)?\\.(com|net|org|info|biz)$", l); break;
      default:
        re = fmt::format("^(?:[a-z0-9-]+\\.)*(?:{}|{}|{}|{})\\.{}\\.{}$", prefix(), prefix(), random_label(rng),
                         random_label(rng), l, tld());
        break;
    }
    lines.push_back(fmt::format("DOMAIN-REGEX,{},REJECT", re));
  }
  return lines;
}

// UsableCheck: every target serves; the bare evaluation's target check.
struct UsableCheck final : rules::TargetCheck {
  rules::TargetStatus check_target(std::string_view) const noexcept override { return rules::TargetStatus::Usable; }
  bool is_pass_rule(std::string_view) const noexcept override { return false; }
};

// workload_indexes: the country sets the GEOIP rules name.
inline rules::GeodataIndexes workload_indexes(std::mt19937_64& rng) {
  auto country = std::make_shared<rules::CountryIndex>();
  for (std::size_t i = 0; i < kCountries; ++i) (*country)[fmt::format("C{}", i)] = random_country(rng);
  return rules::GeodataIndexes{.country = country, .asn = nullptr, .geosite = nullptr};
}

}  // namespace vesk::bench
