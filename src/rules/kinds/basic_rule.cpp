#include "rules/kinds/basic_rule.hpp"

namespace vesk::rules {

bool contains_ignore_ascii_case(std::string_view haystack, std::string_view needle) noexcept {
  if (needle.size() > haystack.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i)
    if (equals_ignore_ascii_case(haystack.substr(i, needle.size()), needle)) return true;
  return false;
}

}  // namespace vesk::rules
