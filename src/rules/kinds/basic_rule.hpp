// BasicRule: the target and payload text every kind stores, and the small
// text comparisons the kinds share.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/ascii_case.hpp"
#include "rules/rule.hpp"

namespace vesk::rules {

class BasicRule : public Rule {
 public:
  const SharedTarget& target() const noexcept final { return target_; }
  std::string_view payload() const noexcept override { return payload_; }

 protected:
  BasicRule(std::string payload, SharedTarget target)
      : payload_(std::move(payload)), target_(std::move(target)) {}

  std::string payload_;
  SharedTarget target_;
};

// ASCII letters compared ignoring case, every other byte exactly.
using common::equals_ignore_ascii_case;
bool contains_ignore_ascii_case(std::string_view haystack, std::string_view needle) noexcept;

}  // namespace vesk::rules
