/*
 * Expands a policy key by trimming it, looking for one of two set prefixes, and passing what
 * follows the prefix, or the whole key, to one comma splitter that puts the prefix in front of
 * each item it keeps.
 */
#include "config/nameserver_policy_key.hpp"

#include <array>

#include "common/unicode_text.hpp"

namespace vesk::config {
namespace {

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  // `prefix` must already be lower case, since only `text` is folded.
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

void split_items(std::string_view rest, std::string_view prefix, std::vector<std::string>& out) {
  while (true) {
    const std::size_t comma = rest.find(',');
    // On the last item `comma` is npos, and substr then takes all that is left.
    const std::string_view item = common::trim_white_space(rest.substr(0, comma));
    if (!item.empty()) out.push_back(std::string(prefix) + std::string(item));
    if (comma == std::string_view::npos) return;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

std::vector<std::string> parse_nameserver_policy_key(std::string_view key) {
  static constexpr std::array<std::string_view, 2> kSetPrefixes{"geosite:", "rule-set:"};
  const std::string_view trimmed = common::trim_white_space(key);
  std::vector<std::string> out;
  for (const std::string_view prefix : kSetPrefixes) {
    if (starts_with_ascii_ci(trimmed, prefix)) {
      // The prefix comes from the table, not from the key, so "GeoSite:CN" gives "geosite:CN": the
      // item keeps its own case.
      split_items(trimmed.substr(prefix.size()), prefix, out);
      return out;
    }
  }
  split_items(trimmed, "", out);
  return out;
}

}  // namespace vesk::config
