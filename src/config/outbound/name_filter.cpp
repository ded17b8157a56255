/*
 * Prepares and applies the member-name filters. Patterns are compiled once and type names are
 * normalised to lower case up front, so NameFilters::passes only has to run the searches and
 * compare the node's lower-cased type with the list.
 */
#include "config/outbound/name_filter.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/metadata.hpp"
#include "common/short_text.hpp"
#include "common/unicode_text.hpp"

namespace vesk::config {

namespace {

// This is a plain text search, so "(?<" is also found in a named group. That does no harm, because
// it is asked only after compilation has failed and only picks the advice.
bool has_look_around(std::string_view pattern) {
  for (std::string_view marker : {"(?=", "(?!", "(?<"})
    if (pattern.find(marker) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::expected<rules::RegexPtr, std::string> compile_name_filter(std::string_view key,
                                                                const std::optional<std::string>& pattern) {
  // An absent pattern is not an error: the null pointer is what `passes` takes as "no filter".
  if (!pattern) return rules::RegexPtr{};
  auto re = rules::compile_regex(*pattern, kNameFilterMaxMem);
  if (re) return std::move(*re);
  const std::string_view advice =
      has_look_around(*pattern)
          ? "; look-around assertions are not supported — split the pattern into `filter` + `exclude-filter` instead"
          : "";
  return std::unexpected(fmt::format("{} regex error: {}{}", key, re.error(), advice));
}

std::vector<std::string> split_exclude_type(const std::optional<std::vector<std::string>>& elements) {
  std::vector<std::string> out;
  if (!elements) return out;
  for (std::string_view element : *elements) {
    for (;;) {
      // With "ss| Vmess ||" the loop yields "ss" and "vmess"; the two blank pieces are dropped. On
      // the last piece `bar` is npos, so the whole remainder is taken before the loop ends.
      const auto bar = element.find('|');
      const auto name = common::trim_white_space(element.substr(0, bar));
      if (!name.empty()) {
        std::string lower;
        common::push_ascii_lowercase(lower, name);
        out.push_back(std::move(lower));
      }
      if (bar == std::string_view::npos) break;
      element.remove_prefix(bar + 1);
    }
  }
  return out;
}

bool NameFilters::passes(const common::OutboundProxy& node) const {
  const std::string_view name = node.name();
  // The exclusion pattern is tried after the filter and wins: a name that matches both is dropped.
  if (filter && !rules::regex_search(*filter, name)) return false;
  if (exclude_filter && rules::regex_search(*exclude_filter, name)) return false;
  if (exclude_types.empty()) return true;
  std::string type;
  common::push_ascii_lowercase(type, common::fmt_adapter_type(node.adapter_type()));
  // The alias needs its own test because `type` holds only the display name of the adapter type.
  const bool shadowsocks = node.adapter_type() == common::AdapterType::Shadowsocks;
  return std::none_of(exclude_types.begin(), exclude_types.end(), [&](const std::string& t) {
    return t == type || (shadowsocks && t == "ss");
  });
}

}  // namespace vesk::config
