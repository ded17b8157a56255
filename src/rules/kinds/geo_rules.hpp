// The kinds backed by geodata: GEOSITE, GEOIP, SRC-GEOIP, IP-ASN and
// SRC-IP-ASN. Their sets and the geosite database are shared with the
// indexes they came from, never copied.
#pragma once

#include <optional>

#include "rules/geosite.hpp"
#include "rules/ip_set.hpp"
#include "rules/kinds/basic_rule.hpp"

namespace vesk::rules {

// GEOSITE: the key (trimmed, ASCII lower-cased spec) names categories of
// the database; the payload is the spec as written. Without a database the
// rule never matches.
class GeoSiteRule final : public BasicRule {
 public:
  GeoSiteRule(std::string key, std::string payload, SharedTarget target, GeositeDbPtr db);
  RuleType rule_type() const noexcept override { return RuleType::GeoSite; }
  bool matches(const common::Metadata& m) const noexcept override;
  bool never_matches() const noexcept override { return never_; }
  const Rule* as_any() const noexcept override { return this; }
  const std::string& key() const noexcept { return key_; }
  const GeositeDbPtr& db() const noexcept { return db_; }

 private:
  std::string key_;
  GeositeDbPtr db_;
  std::optional<GeositeQuery> query_;  // the key resolved once against db_
  bool never_ = true;
};

// GEOIP: the destination address is in the country's set.
class GeoIpRule final : public BasicRule {
 public:
  GeoIpRule(std::string code, SharedTarget target, bool no_resolve, IpSetPtr set)
      : BasicRule(std::move(code), std::move(target)), no_resolve_(no_resolve), set_(std::move(set)) {}
  RuleType rule_type() const noexcept override { return RuleType::GeoIp; }
  bool matches(const common::Metadata& m) const noexcept override;
  bool should_resolve_ip() const noexcept override { return !no_resolve_; }
  bool never_matches() const noexcept override { return set_->empty(); }
  const Rule* as_any() const noexcept override { return this; }
  bool no_resolve() const noexcept { return no_resolve_; }
  const IpSetPtr& set() const noexcept { return set_; }

 private:
  bool no_resolve_;
  IpSetPtr set_;
};

// SRC-GEOIP: the source address is in the country's set.
class SrcGeoIpRule final : public BasicRule {
 public:
  SrcGeoIpRule(std::string code, SharedTarget target, IpSetPtr set)
      : BasicRule(std::move(code), std::move(target)), set_(std::move(set)) {}
  RuleType rule_type() const noexcept override { return RuleType::SrcGeoIp; }
  bool matches(const common::Metadata& m) const noexcept override;
  bool never_matches() const noexcept override { return set_->empty(); }
  const Rule* as_any() const noexcept override { return this; }
  const IpSetPtr& set() const noexcept { return set_; }

 private:
  IpSetPtr set_;
};

// IP-ASN and SRC-IP-ASN: the destination (or, with src, the source)
// address is in the AS's set.
class IpAsnRule final : public BasicRule {
 public:
  IpAsnRule(SharedTarget target, IpSetPtr set, std::string payload, bool src, bool no_resolve)
      : BasicRule(std::move(payload), std::move(target)), set_(std::move(set)), src_(src),
        no_resolve_(no_resolve) {}
  RuleType rule_type() const noexcept override { return src_ ? RuleType::SrcIpAsn : RuleType::IpAsn; }
  bool matches(const common::Metadata& m) const noexcept override;
  bool should_resolve_ip() const noexcept override { return !no_resolve_ && !src_; }
  bool never_matches() const noexcept override { return set_->empty(); }
  const Rule* as_any() const noexcept override { return this; }
  const IpSetPtr& set() const noexcept { return set_; }
  bool src() const noexcept { return src_; }
  bool no_resolve() const noexcept { return no_resolve_; }

 private:
  IpSetPtr set_;
  bool src_;
  bool no_resolve_;
};

}  // namespace vesk::rules
