/*
 * Packs a rule's text into 16 bytes and searches text without regard to ASCII case. The last byte
 * tells two layouts apart: 0 to 15 is the length of inline text, 0xFF marks a heap block. The
 * constructor sets it once, and the destructor and view() branch on it before reading the rest.
 */
#include "rules/kinds/basic_rule.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace vesk::rules {

RuleText::RuleText(std::string_view text) {
  if (text.size() <= kInline) {
    std::memcpy(bytes_, text.data(), text.size());
    bytes_[15] = static_cast<unsigned char>(text.size());
    return;
  }
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("rule text too long");
  char* held = new char[text.size()];
  std::memcpy(held, text.data(), text.size());
  const auto size = static_cast<std::uint32_t>(text.size());
  // Copied as raw bytes, since bytes_ holds no char* object. With 8-byte pointers the size takes
  // bytes 8 to 11, clear of the tag in byte 15.
  std::memcpy(bytes_, &held, sizeof held);
  std::memcpy(bytes_ + sizeof held, &size, sizeof size);
  bytes_[15] = kHeld;
}

RuleText::~RuleText() {
  if (bytes_[15] != kHeld) return;
  char* held = nullptr;
  std::memcpy(&held, bytes_, sizeof held);
  delete[] held;
}

std::string_view RuleText::view() const noexcept {
  if (bytes_[15] != kHeld) return {reinterpret_cast<const char*>(bytes_), bytes_[15]};
  const char* held = nullptr;
  std::uint32_t size = 0;
  std::memcpy(&held, bytes_, sizeof held);
  std::memcpy(&size, bytes_ + sizeof held, sizeof size);
  return {held, size};
}

bool contains_ignore_ascii_case(std::string_view haystack, std::string_view needle) noexcept {
  if (needle.size() > haystack.size()) return false;
  // Adding on the left avoids unsigned underflow. A 5-byte haystack and 3-byte needle try offsets
  // 0, 1 and 2; an empty needle matches at offset 0.
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i)
    if (equals_ignore_ascii_case(haystack.substr(i, needle.size()), needle)) return true;
  return false;
}

}  // namespace vesk::rules
