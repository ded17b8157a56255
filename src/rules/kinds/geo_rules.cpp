/*
 * Matches hosts against geosite categories and addresses against shared IP sets. The geosite key
 * is resolved at construction, so matching only runs the prepared query. An address the metadata
 * lacks gives no match.
 */
#include "rules/kinds/geo_rules.hpp"

namespace vesk::rules {

GeoSiteRule::GeoSiteRule(std::string key, std::string payload, SharedTarget target, GeositeDbPtr db)
    : BasicRule(std::move(payload), std::move(target)), key_(std::move(key)), db_(std::move(db)) {
  // Returning here leaves query_ empty and never_ true, so matches() and never_matches() agree.
  if (key_.empty() || db_ == nullptr) return;
  // Uses the members because the parameters have already been moved from.
  query_.emplace(*db_, key_);
  never_ = !geosite_resolve(*db_, key_).has_value();
}

bool GeoSiteRule::matches(const common::Metadata& m) const noexcept {
  const std::string_view host = common::rule_host(m).view();
  return query_.has_value() && !host.empty() && query_->matches(host);
}

bool GeoIpRule::matches(const common::Metadata& m) const noexcept {
  return m.destinationIP && ip_set_contains(*set_, *m.destinationIP);
}

bool SrcGeoIpRule::matches(const common::Metadata& m) const noexcept {
  return m.sourceIP && ip_set_contains(*set_, *m.sourceIP);
}

bool IpAsnRule::matches(const common::Metadata& m) const noexcept {
  const std::optional<common::IpAddr>& ip = src_ ? m.sourceIP : m.destinationIP;
  return ip && ip_set_contains(*set_, *ip);
}

}  // namespace vesk::rules
