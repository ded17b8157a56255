/*
 * Decides, entry by entry, what survives when a subscription is merged into the configuration.
 * Proxies and groups are judged by name, both through retain_local, while rule lines have no name
 * and are matched by text and number of copies. The counting predicates use up their map as they
 * go, so each pass needs a fresh count.
 */
#include "config/merge_filters.hpp"

#include "common/log.hpp"
#include "common/log/escape.hpp"

namespace vesk::config {
namespace {

constexpr std::string_view kMergeTarget = "vesk_config::subscription";

// The shared decision of the two retains; `remote` and `local` name the kind
// of entry in the warning.
bool retain_local(const MergeNames& n, const std::string& name, std::string_view remote,
                  std::string_view local) {
  const bool incoming = n.incoming.contains(name);
  // An incoming name that no subscription had applied before must belong to a local entry, so only
  // then is there something to warn about.
  if (incoming && !n.applied.contains(name))
    VESK_WARN(kMergeTarget,
              "subscription '{}': remote {} '{}' replaces a local {} of the same name \xE2\x80\x94 the local "
              "definition is not restored when the remote drops it",
              common::log::escape_for_log(n.subscription), remote, common::log::escape_for_log(name), local);
  // Drops the name even if it is no longer incoming, which is how entries that the remote removed
  // disappear.
  if (n.previous.contains(name)) return false;
  return !incoming;
}

}  // namespace


std::optional<std::string> node_name(const yaml::Value& proxy) {
  const yaml::Value* name = proxy.find("name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  return name->as_string();
}

bool retain_local_proxy(const MergeNames& names, const yaml::Value& proxy) {
  auto name = node_name(proxy);
  return !name || retain_local(names, *name, "node", "proxy");
}

bool retain_local_group(const MergeNames& names, const RawProxyGroup& group) {
  return retain_local(names, group.name, "group", "proxy-group");
}

bool keep_proxy_not_named(const NameSet& names, const yaml::Value& proxy) {
  auto name = node_name(proxy);
  return !name || !names.contains(*name);
}

bool keep_group_not_named(const NameSet& names, const RawProxyGroup& group) {
  return !names.contains(group.name);
}

bool keep_name_not_in(const NameSet& names, const std::string& name) { return !names.contains(name); }

// With a count of 1 and two equal lines, the first one seen is dropped and the second kept.
bool drop_counted(CountedLines& m, std::string_view line) {
  auto it = m.find(line);
  if (it == m.end() || it->second == 0) return true;
  --it->second;
  return false;
}

bool keep_counted(CountedLines& m, std::string_view line) {
  auto it = m.find(line);
  if (it == m.end() || it->second == 0) return false;
  --it->second;
  return true;
}

}  // namespace vesk::config
