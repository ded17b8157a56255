// ASCII case folding for protocol and configuration words (header names,
// rule keywords, record types), where only A-Z and a-z are one letter and
// every other byte stands for itself.
#pragma once

#include <cstddef>
#include <string_view>

namespace vesk::common {

// ascii_lower: A-Z to a-z, every other byte unchanged.
constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// equals_ignore_ascii_case: `a` and `b` are the same bytes once A-Z are
// folded to a-z.
constexpr bool equals_ignore_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace vesk::common
