// The predicates a subscription merge retains "proxies", "proxy-groups",
// "rules" and the other subscriptions' applied lists with, so that it takes
// out exactly what a subscription brought in and leaves hand-written entries
// alone. Each answers true for "keep"; use them with std::erase_if:
//   std::erase_if(list, [&](const auto& e) { return !keep_counted(m, e); });
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "config/compact_lines.hpp"
#include "config/yaml/value.hpp"
#include "config/raw_sections.hpp"

namespace vesk::config {

using NameSet = std::unordered_set<std::string>;
struct CountedLineHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
// Rule line -> how many copies of it are still to be taken out (or kept).
using CountedLines = std::unordered_map<std::string, std::size_t, CountedLineHash, std::equal_to<>>;

// count_lines: any list of lines (strings, CompactLines).
template <class Lines>
CountedLines count_lines(const Lines& lines) {
  CountedLines m;
  for (std::string_view line : lines) {
    auto it = m.find(line);
    if (it == m.end()) it = m.emplace(std::string(line), 0).first;
    ++it->second;
  }
  return m;
}

// node_name: a proxy mapping's "name" when it is a string.
std::optional<std::string> node_name(const yaml::Value& proxy);

// The names one merge works with.
struct MergeNames {
  const NameSet& incoming;    // R: the names the subscription brings in now
  const NameSet& applied;     // A: names any subscription had applied before
  std::string_view subscription;  // S
  const NameSet& previous;    // P: names this subscription had applied before
};

// retain_local_proxy keeps unnamed entries and those the incoming list does
// not replace; it drops this subscription's earlier copies. A hand-written
// entry displaced by an incoming one is dropped with a warning, as nothing
// brings it back when the remote drops that name again.
bool retain_local_proxy(const MergeNames& names, const yaml::Value& proxy);
bool retain_local_group(const MergeNames& names, const RawProxyGroup& group);

// Keep entries not named in `names` (a proxy without a name is kept).
bool keep_proxy_not_named(const NameSet& names, const yaml::Value& proxy);
bool keep_group_not_named(const NameSet& names, const RawProxyGroup& group);
bool keep_name_not_in(const NameSet& names, const std::string& name);

// drop_counted drops a line while `m` still counts it, one copy per count.
bool drop_counted(CountedLines& m, std::string_view line);
// keep_counted keeps a line while `m` still counts it, one copy per count.
bool keep_counted(CountedLines& m, std::string_view line);

}  // namespace vesk::config
