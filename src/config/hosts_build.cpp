/*
 * Checks the configured hosts and fills the lookup table in one pass, then searches for alias
 * loops in a second. Each key is trimmed and normalized, and its strings become either addresses
 * or one alias. Aliases are also noted in a side list, because a loop can only be judged once the
 * whole table is filled. An error returns at once, without a partial table.
 */
#include "config/hosts_build.hpp"

#include <unordered_set>

#include <fmt/format.h>
#include <unicode/uidna.h>

#include "common/log.hpp"
#include "common/short_text.hpp"
#include "common/unicode_text.hpp"
#include "config/fallback_filter_build.hpp"
#include "dns/name.hpp"

namespace vesk::config {
namespace {

constexpr std::string_view kHostsBuildTarget = "vesk_config::dns_parser";
// Big enough for any name the DNS can carry, with room for what IDNA maps.
constexpr std::size_t kMaxAliasBytes = 1024;

ConfigError hosts_build_fail(std::string text) { return ConfigError{std::move(text)}; }

std::string hosts_build_ascii_lower(std::string_view s) {
  std::string out;
  common::push_ascii_lowercase(out, s);
  return out;
}

// UTS #46 with the DNS rules: STD3 characters only, no empty label, label
// and name lengths checked; hyphen positions are not.
const UIDNA* dns_idna() {
  // Opened on first use and kept for the life of the process; initialization of a local static is
  // thread-safe. If opening fails the pointer stays null, and is_dns_name then refuses every name.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* made = uidna_openUTS46(UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                            UIDNA_NONTRANSITIONAL_TO_ASCII,
                                        &status);
    return U_FAILURE(status) ? nullptr : made;
  }();
  return idna;
}

bool is_dns_name(std::string_view name) {
  const UIDNA* idna = dns_idna();
  // The length limit also keeps the casts to int32_t below in range.
  if (idna == nullptr || name.size() > kMaxAliasBytes) return false;
  // Room for 4096 bytes. A longer result makes ICU set a failure status, so it is refused and not
  // cut short.
  std::string ascii(kMaxAliasBytes * 4, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t len = uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()), ascii.data(),
                                             static_cast<int32_t>(ascii.size()), &info, &status);
  // ICU reports bad names in info.errors while status can still be a success, so both are tested.
  // Masking these three bits lets a name like "ab--cd.example" through, and any other error bit
  // refuses it.
  constexpr uint32_t kHyphenErrors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~kHyphenErrors) != 0) return false;
  // Cuts the buffer to the converted length, so that the zero padding does not reach the parser.
  ascii.resize(static_cast<std::size_t>(len));
  return dns::Name::parse(ascii).has_value();
}

// The alias form of a one-string value, or nothing when it is not one.
std::optional<std::string> alias_of(std::string_view value) {
  while (!value.empty() && value.back() == '.') value.remove_suffix(1);
  std::string alias = hosts_build_ascii_lower(value);
  // Trailing dots are gone by now, so "router." is refused just like "router". An empty value ends
  // here too, as it has no dot.
  if (alias.find('.') == std::string::npos || alias.find_first_of("*+") != std::string::npos) return std::nullopt;
  if (!is_dns_name(alias)) return std::nullopt;
  return alias;
}

// Kept beside the table so that the cycle check can start from each alias and name its key in the
// error.
struct AliasRecord {
  std::string key;  // normalized
  std::string alias;
};

ConfigResult<void> check_alias_cycles(const dns::HostsTable& table, const std::vector<AliasRecord>& records) {
  for (const AliasRecord& r : records) {
    // Starting with the key itself catches an alias that points back to it. For a.test -> b.test
    // -> a.test the set holds a.test, takes b.test, and then refuses a.test. Each round adds a new
    // name or ends the walk, so it cannot run forever.
    std::unordered_set<std::string> seen{hosts_build_ascii_lower(r.key)};
    std::string current = r.alias;
    while (true) {
      if (!seen.insert(hosts_build_ascii_lower(current)).second)
        return std::unexpected(hosts_build_fail(fmt::format("hosts: domain alias cycle detected starting at '{}'", r.key)));
      const dns::HostsEntry* e = trie::domain_trie_search(table, current);
      // The chain ends well at a name without an entry or at one that holds addresses.
      if (e == nullptr || e->alias() == nullptr) break;
      current = *e->alias();
    }
  }
  return {};
}

}  // namespace

ConfigResult<dns::HostsTable> build_hosts(const RawMap<HostsValue>* hosts, bool strict) {
  dns::HostsTable table;
  if (hosts == nullptr) return table;
  std::vector<AliasRecord> aliases;
  for (const auto& [key, raw_value] : *hosts) {
    const std::vector<std::string> strings = raw_value.strings();
    const std::string normalized = normalize_fallback_domain(common::trim_white_space(key));
    if (strings.empty()) {
      if (strict) return std::unexpected(hosts_build_fail(fmt::format("hosts: entry '{}' has no values (strict mode)", key)));
      VESK_WARN(kHostsBuildTarget, "hosts: entry '{}' has no values, skipping", key);
      continue;
    }
    dns::HostsEntry entry;
    if (strings.size() == 1) {
      const std::string_view one = common::trim_white_space(strings.front());
      if (auto ip = common::parse_ip_addr(one)) {
        entry.value = std::vector<common::IpAddr>{*ip};
      } else if (auto alias = alias_of(one)) {
        // Recorded before the next line moves the string into the entry.
        aliases.push_back({normalized, *alias});
        entry.value = std::move(*alias);
      } else {
        return std::unexpected(hosts_build_fail(
            fmt::format("hosts: value '{}' for host '{}' is neither an IP address nor a valid domain alias", one, key)));
      }
    } else {
      std::vector<common::IpAddr> addrs;
      for (const std::string& s : strings) {
        auto ip = common::parse_ip_addr(s);
        if (!ip)
          return std::unexpected(
              hosts_build_fail(fmt::format("hosts: invalid IP '{}' for host '{}': {} (lists may contain only IP addresses)", s,
                               key, ip.error())));
        addrs.push_back(*ip);
      }
      entry.value = std::move(addrs);
    }
    // The entry is passed without a move because a "+." key inserts it a second time below.
    if (!dns::insert_host_pattern(table, normalized, entry)) {
      if (strict)
        return std::unexpected(hosts_build_fail(fmt::format("hosts: '{}' is not a valid domain pattern (strict mode)", normalized)));
      VESK_WARN(kHostsBuildTarget, "hosts: failed to insert '{}' into trie", key);
      continue;
    }
    // For "+.example.com" this stores "example.com" as a second pattern with the same entry, and
    // only after the wildcard itself went in.
    if (normalized.starts_with("+.")) dns::insert_host_pattern(table, std::string_view(normalized).substr(2), entry);
  }
  // Has to follow the loop, since an alias may point to a key that comes later in the file.
  if (auto checked = check_alias_cycles(table, aliases); !checked) return std::unexpected(std::move(checked.error()));
  return table;
}

}  // namespace vesk::config
