// Shared by the rule program tests: rule lists from text, a table-driven
// TargetCheck, and the in-order walk that the compiled program must agree
// with.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/rule_eval.hpp"
#include "rules/rule_ir.hpp"
#include "rules/rule_list.hpp"
#include "rules/rule_parser.hpp"

namespace vesk::test {
using namespace vesk::rules;  // NOLINT: test fixture

inline IpSetPtr ip_set_of(std::initializer_list<const char*> nets) {
  IpSetBuilder b;
  for (const char* n : nets) ip_set_add(b, *common::parse_ip_net(n));
  return std::make_shared<const IpSet>(ip_set_finish(b));
}

// Indexes with countries "CN" = 1.0.1.0/24 and 240e::/20, "US" =
// 8.8.0.0/16, "XX" (empty), AS13335 = 104.16.0.0/13 and geosite "google".
inline GeodataIndexes test_indexes() {
  auto country = std::make_shared<CountryIndex>();
  (*country)["CN"] = ip_set_of({"1.0.1.0/24", "240e::/20"});
  (*country)["US"] = ip_set_of({"8.8.0.0/16"});
  (*country)["XX"] = ip_set_of({});
  auto asn = std::make_shared<AsnIndex>();
  (*asn)[13335] = ip_set_of({"104.16.0.0/13"});
  auto db = std::make_shared<GeositeDb>();
  {
    GeositeCategoryBuilder b(*db);
    b.category("google");
    b.domain("+.google.com");
    b.finish();
  }
  return {.country = country, .asn = asn, .geosite = db};
}

// RuleListFixture: parses rule lines (RULE-SET "ads" and "nets", SUB-RULE
// "blk" available) into a list.
struct RuleListFixture {
  GeodataIndexes indexes = test_indexes();
  ProviderMap providers{
      {"ads", build_rule_set(RuleSetBehavior::Domain, std::vector<std::string>{"+.ads.test"}, indexes)},
      {"nets", build_rule_set(RuleSetBehavior::IpCidr, std::vector<std::string>{"10.9.0.0/16"}, indexes)},
  };
  BlockMap blocks;
  // One budget for every line the fixture parses, as for a configuration.
  mutable RegexBudget regexes{"rules"};

  RuleListFixture() {
    auto block = std::make_shared<SubRuleBlock>();
    for (const char* l : {"DOMAIN-SUFFIX,sub.test,PASS-RULE", "DOMAIN,x.blk.test,P",
                          "DST-PORT,8080,Q", "DOMAIN-SUFFIX,blk.test,ghost"}) {
      auto r = parse_rule_set_or_sub_rule(l, providers, {}, {indexes, regexes});
      EXPECT_TRUE(r.has_value()) << l;
      if (r) block->push_back(*r);
    }
    blocks["blk"] = block;
  }

  RulePtr rule(std::string_view line) const {
    auto r = parse_rule_set_or_sub_rule(line, providers, blocks, {indexes, regexes});
    EXPECT_TRUE(r.has_value()) << line << ": " << (r ? "" : r.error());
    return r ? *r : nullptr;
  }
  std::vector<RulePtr> list(const std::vector<std::string>& lines) const {
    std::vector<RulePtr> out;
    for (const auto& l : lines) out.push_back(rule(l));
    return out;
  }
};

// FakeTargetCheck: Usable unless the table says otherwise; "DIRECT" is
// always Usable; "PASS-RULE" and names in `pass_rules` are PASS-RULE
// outbounds.
struct FakeTargetCheck final : TargetCheck {
  std::map<std::string, TargetStatus, std::less<>> status;
  std::vector<std::string> pass_rules{"PASS-RULE"};

  TargetStatus check_target(std::string_view name) const noexcept override {
    if (name == "DIRECT") return TargetStatus::Usable;
    const auto it = status.find(name);
    return it == status.end() ? TargetStatus::Usable : it->second;
  }
  bool is_pass_rule(std::string_view name) const noexcept override {
    for (const auto& p : pass_rules)
      if (p == name) return true;
    return false;
  }
};

// NaiveDecision: what walking the list in order decides.
struct NaiveDecision {
  std::size_t rule_index;
  std::string target;
};

inline std::optional<NaiveDecision> naive_walk(std::span<const RulePtr> rules,
                                               const common::Metadata& m, const TargetCheck& check) {
  const auto is_pass = [&](std::string_view n) { return check.is_pass_rule(n); };
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const SharedTarget* t = rules[i]->match_target(m, is_pass);
    if (t == nullptr) continue;
    if (check.check_target(**t) == TargetStatus::Usable) return NaiveDecision{i, **t};
  }
  return std::nullopt;
}

inline RuleIr build_ok(std::span<const RulePtr> rules) {
  auto ir = build_rule_ir(rules);
  EXPECT_TRUE(ir.has_value()) << (ir ? "" : ir.error());
  return ir ? std::move(*ir) : RuleIr{};
}

// Rule indexes of the program's entries.
inline std::vector<std::uint32_t> entry_indexes(const RuleIr& ir) {
  std::vector<std::uint32_t> out;
  for (const auto& e : ir.entries) out.push_back(e.rule_index);
  return out;
}

}  // namespace vesk::test
