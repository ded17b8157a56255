// The kinds that test plain connection fields: NETWORK, DSCP, IN-NAME,
// IN-USER, IN-TYPE and MATCH.
#pragma once

#include <cstdint>

#include "rules/kinds/basic_rule.hpp"

namespace vesk::rules {

// NETWORK: the connection's network is the rule's (udp, else tcp).
class NetworkRule final : public BasicRule {
 public:
  NetworkRule(std::string payload, SharedTarget target, bool udp)
      : BasicRule(std::move(payload), std::move(target)), udp_(udp) {}
  RuleType rule_type() const noexcept override { return RuleType::Network; }
  bool matches(const common::Metadata& m) const noexcept override;
  bool udp() const noexcept { return udp_; }

 private:
  bool udp_;
};

// DSCP: the connection's DSCP is known and equal.
class DscpRule final : public BasicRule {
 public:
  DscpRule(std::string payload, SharedTarget target, std::uint8_t value)
      : BasicRule(std::move(payload), std::move(target)), value_(value) {}
  RuleType rule_type() const noexcept override { return RuleType::Dscp; }
  bool matches(const common::Metadata& m) const noexcept override;
  std::uint8_t value() const noexcept { return value_; }

 private:
  std::uint8_t value_;
};

// IN-NAME: the inbound name is non-empty and equal, byte for byte.
class InNameRule final : public BasicRule {
 public:
  InNameRule(std::string name, SharedTarget target) : BasicRule(std::move(name), std::move(target)) {}
  RuleType rule_type() const noexcept override { return RuleType::InName; }
  bool matches(const common::Metadata& m) const noexcept override;
};

// IN-USER: the inbound user is present and equal, byte for byte.
class InUserRule final : public BasicRule {
 public:
  InUserRule(std::string user, SharedTarget target) : BasicRule(std::move(user), std::move(target)) {}
  RuleType rule_type() const noexcept override { return RuleType::InUser; }
  bool matches(const common::Metadata& m) const noexcept override;
};

// InTypeFlags: the inbound types an IN-TYPE rule accepts.
struct InTypeFlags {
  bool http = false;
  bool https = false;
  bool socks5 = false;
  bool tproxy = false;
  bool inner = false;
};

// in_type_matches: the IN-TYPE test of an inbound type.
bool in_type_matches(const InTypeFlags& flags, common::InboundType type) noexcept;

// IN-TYPE: HTTP, HTTPS, Socks5, TProxy and Inner inbounds by their flag;
// every other inbound type never matches.
class InTypeRule final : public BasicRule {
 public:
  InTypeRule(SharedTarget target, std::string payload, InTypeFlags flags)
      : BasicRule(std::move(payload), std::move(target)), flags_(flags) {}
  RuleType rule_type() const noexcept override { return RuleType::InType; }
  bool matches(const common::Metadata& m) const noexcept override;
  const InTypeFlags& flags() const noexcept { return flags_; }

 private:
  InTypeFlags flags_;
};

// MATCH: every connection; its payload is empty.
class MatchRule final : public BasicRule {
 public:
  explicit MatchRule(SharedTarget target) : BasicRule(std::string(), std::move(target)) {}
  RuleType rule_type() const noexcept override { return RuleType::Match; }
  bool matches(const common::Metadata&) const noexcept override { return true; }
};

}  // namespace vesk::rules
