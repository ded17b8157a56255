// BasicRule: the target and payload text every kind stores, and the small
// text comparisons the kinds share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/ascii_case.hpp"
#include "rules/rule.hpp"

namespace vesk::rules {

// RuleText: an immutable payload text in 16 bytes, where a std::string
// takes 32. Up to 15 bytes are held inline; a longer text has an
// allocation of exactly its size. Large rule lists hold one per rule.
class RuleText {
 public:
  explicit RuleText(std::string_view text);
  ~RuleText();
  RuleText(const RuleText& other) : RuleText(other.view()) {}
  RuleText& operator=(const RuleText&) = delete;

  std::string_view view() const noexcept;
  operator std::string_view() const noexcept { return view(); }  // NOLINT(google-explicit-constructor)
  bool empty() const noexcept { return view().empty(); }

 private:
  static constexpr std::size_t kInline = 15;
  static constexpr unsigned char kHeld = 0xFF;
  // Inline: the bytes, and their count in the last byte. Held: the
  // pointer, the 32-bit size, and kHeld in the last byte.
  alignas(void*) unsigned char bytes_[16];
};
static_assert(sizeof(RuleText) == 16);

class BasicRule : public Rule {
 public:
  const SharedTarget& target() const noexcept final { return target_; }
  std::string_view payload() const noexcept override { return payload_; }

 protected:
  BasicRule(std::string_view payload, SharedTarget target) : payload_(payload), target_(std::move(target)) {}

  RuleText payload_;
  SharedTarget target_;
};

// ASCII letters compared ignoring case, every other byte exactly.
using common::equals_ignore_ascii_case;
bool contains_ignore_ascii_case(std::string_view haystack, std::string_view needle) noexcept;

}  // namespace vesk::rules
