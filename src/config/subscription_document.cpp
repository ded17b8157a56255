/*
 * Turns the text of a downloaded YAML document into proxies, groups and rules. parse_subscription
 * checks the nesting depth, parses, expands merge keys and then hands the root's sequences in turn
 * to read_proxies, read_groups and read_rules, which append to one SubscriptionContent. All three
 * take the same strict flag: when it is set, the first bad entry ends the call; otherwise the
 * entry is skipped with a warning. An error discards whatever was gathered before it, so the
 * caller gets a complete result or none.
 */
#include "config/subscription_document.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log/escape.hpp"
#include "config/yaml/merge.hpp"
#include "config/yaml/nesting.hpp"
#include "config/yaml/reader.hpp"
#include "config/debug_notation.hpp"
#include "config/merge_filters.hpp"
#include "config/outbound/yaml_read.hpp"
#include "config/plugin_policy.hpp"
#include "config/record_reader.hpp"

namespace vesk::config {
namespace {

constexpr std::string_view kSubscriptionDocumentTarget = "vesk_config::subscription";
// The type under which parse_proxy builds Shadowsocks nodes, the only type
// that starts plugin programs.
constexpr std::string_view kSubscriptionDocumentShadowsocksType = "ss";

using Result = std::expected<SubscriptionContent, std::string>;

Result subscription_document_fail(std::string text) { return std::unexpected(std::move(text)); }

// The root's string keys as a debug list: ["rules", "x"].
std::string key_list(const yaml::Value& root) {
  // The size test tells whether a key has been written yet: it is 1 while only the bracket stands,
  // so the first key gets no comma. A root without string keys gives [].
  std::string out = "[";
  for (const yaml::MapEntry& e : root.entries()) {
    if (!e.key.is_string()) continue;
    if (out.size() > 1) out += ", ";
    out += quoted_literal(e.key.as_string());
  }
  return out + "]";
}

// keep_string_keys leaves the node its string keys only, as the
// configuration's own reader keeps a node: the node's tag and tags on keys
// go, and of two keys that then read alike the first stays (a later one
// would make the written configuration unreadable). Only tagged keys can
// collide: the YAML reader refuses a repeated key.
void keep_string_keys(yaml::Value& node) {
  node.clear_tag();
  std::vector<yaml::MapEntry>& entries = node.entries();
  if (std::ranges::none_of(entries, [](const yaml::MapEntry& e) { return e.key.has_tag(); })) {
    std::erase_if(entries, [](const yaml::MapEntry& e) { return !e.key.is_string(); });
    return;
  }
  std::unordered_set<std::string> seen;
  // insert reports false for a text already seen: with a tagged key "name" followed by a plain
  // "name", the first is kept and the second erased. The set holds its own copies because erase_if
  // moves entries about as it goes.
  std::erase_if(entries, [&](const yaml::MapEntry& e) {
    return !e.key.is_string() || !seen.insert(e.key.as_string()).second;
  });
  for (yaml::MapEntry& e : entries) e.key.clear_tag();
}

// The plugin of a Shadowsocks node that names an external program; the
// type and plugin read as the node's own reader reads them.
std::optional<std::string> external_plugin(const yaml::Value& node) {
  // An absent type compares unequal to "ss", as an empty optional equals no text, so the plugin of
  // such a node is not looked at.
  if (read_text(node, "type") != kSubscriptionDocumentShadowsocksType) return std::nullopt;
  std::optional<std::string> plugin = read_text(node, "plugin");
  if (!is_external_plugin(plugin)) return std::nullopt;
  return plugin;
}

std::expected<void, std::string> read_proxies(yaml::Value& list, bool strict, SubscriptionContent& out) {
  out.proxies.reserve(list.items().size());
  for (yaml::Value& item : list.items()) {
    if (!item.is_mapping()) {
      if (strict)
        return std::unexpected(fmt::format("subscription 'proxies' entry is not a mapping (strict mode): {}",
                                           debug_notation(item)));
      VESK_WARN(kSubscriptionDocumentTarget, "subscription 'proxies' entry is not a mapping; skipping");
      continue;
    }
    // This has to come before name, type and plugin are read, so that they are judged on the same
    // keys the stored node will have. Otherwise a key dropped here could still decide whether the
    // node is accepted.
    keep_string_keys(item);
    const std::optional<std::string> name = node_name(item);
    // Tested before the missing name, so a nameless node with an external plugin is dropped with
    // this warning, showing "?" as its name, even where strict would have refused it for lacking
    // one.
    if (auto plugin = external_plugin(item)) {
      VESK_WARN(kSubscriptionDocumentTarget,
                "subscription node '{}': dropping external SIP003 plugin '{}' (would spawn a local executable "
                "selected by remote content); declare the node in local config if intended",
                common::log::escape_for_log(name.value_or("?")), common::log::escape_for_log(*plugin));
      continue;
    }
    if (!name) {
      if (strict)
        return std::unexpected(fmt::format("subscription 'proxies' entry has no string 'name' (strict mode): {}",
                                           debug_map_notation(item)));
      VESK_WARN(kSubscriptionDocumentTarget, "subscription 'proxies' entry has no string 'name'; skipping");
      continue;
    }
    out.proxies.push_back(std::move(item));
  }
  return {};
}

// The record reader decides what a valid group is. Its message goes unchanged into the strict
// error but is escaped for the log.
std::expected<void, std::string> read_groups(const yaml::Value& list, bool strict, SubscriptionContent& out) {
  out.proxy_groups.reserve(list.items().size());
  for (const yaml::Value& item : list.items()) {
    auto group = read_record<RawProxyGroup>(item);
    if (group) {
      out.proxy_groups.push_back(std::move(*group));
      continue;
    }
    if (strict)
      return std::unexpected(
          fmt::format("subscription 'proxy-groups' entry failed to parse (strict mode): {}", group.error().message));
    VESK_WARN(kSubscriptionDocumentTarget, "subscription 'proxy-groups' entry failed to parse; skipping: {}",
              common::log::escape_for_log(group.error().message));
  }
  return {};
}

std::expected<void, std::string> read_rules(const yaml::Value& list, bool strict, SubscriptionContent& out) {
  out.rules.reserve(list.items().size());
  for (const yaml::Value& item : list.items()) {
    if (item.is_string()) {
      out.rules.push_back(item.as_string());
      continue;
    }
    if (strict)
      return std::unexpected(
          fmt::format("subscription 'rules' entry is not a string (strict mode): {}", debug_notation(item)));
    VESK_WARN(kSubscriptionDocumentTarget, "subscription 'rules' entry is not a string; skipping");
  }
  return {};
}

// The value under the root's string key `key`; the root is a mapping.
yaml::Value* root_entry(yaml::Value& root, std::string_view key) {
  // The pointer aims into the root's entries and holds only while that vector is not changed. Null
  // means the key is absent; a key present without a value still gives a pointer, which the
  // caller's sequence test then refuses.
  for (yaml::MapEntry& e : root.entries())
    if (e.key.is_string() && e.key.as_string() == key) return &e.value;
  return nullptr;
}

}  // namespace

Result parse_subscription(std::string_view document, bool strict) {
  // The depth is measured on the raw text, before the reader and the recursive merge expansion go
  // through it.
  if (!config::yaml::check_yaml_nesting(document)) return subscription_document_fail("subscription YAML exceeds the nesting-depth limit");
  auto root = config::yaml::read_document(document);
  if (!root) return subscription_document_fail(fmt::format("YAML parse error: {}", root.error().message));
  // Merging precedes the lookups, so a node that takes its type or plugin from a shared mapping
  // through "<<" is already whole when read_proxies examines it.
  if (auto merged = config::yaml::expand_merge_keys(*root); !merged)
    return subscription_document_fail(fmt::format("YAML merge expand error: {}", merged.error().message));
  if (!root->is_mapping()) return subscription_document_fail("subscription root is not a mapping");

  yaml::Value* proxies = root_entry(*root, "proxies");
  if (proxies == nullptr)
    return subscription_document_fail(fmt::format("subscription missing 'proxies' key; found keys: {}", key_list(*root)));
  if (!proxies->is_sequence()) return subscription_document_fail("'proxies' is not a sequence");
  SubscriptionContent out;
  if (auto r = read_proxies(*proxies, strict, out); !r) return subscription_document_fail(std::move(r.error()));

  // An absent key leaves the list empty, whereas a value of another kind fails the call even
  // without strict, which governs single entries only.
  if (const yaml::Value* groups = root_entry(*root, "proxy-groups")) {
    if (!groups->is_sequence()) return subscription_document_fail("subscription 'proxy-groups' is not a sequence");
    if (auto r = read_groups(*groups, strict, out); !r) return subscription_document_fail(std::move(r.error()));
  }
  if (const yaml::Value* rules = root_entry(*root, "rules")) {
    if (!rules->is_sequence()) return subscription_document_fail("subscription 'rules' is not a sequence");
    if (auto r = read_rules(*rules, strict, out); !r) return subscription_document_fail(std::move(r.error()));
  }
  return out;
}

}  // namespace vesk::config
