/*
 * Turns the raw proxies and groups into one map from name to outbound. RegistryBuild::run drives a
 * fixed sequence in which later steps rely on what earlier ones stored: built-ins and proxies are
 * registered first, then dialer-proxy declarations are collected, checked and injected, then
 * groups are built bottom-up, and GLOBAL is added when the name is still free. Two last checks
 * need the finished map, since only then is it known which fronts exist and where a dial can lead.
 * Strict mode turns many problems into errors that lenient mode logs as warnings, but cycles and
 * missing fronts fail in both.
 */
#include "config/outbound/outbound_registry.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/ascii_case.hpp"
#include "common/async/blocking.hpp"
#include "common/log.hpp"
#include "common/short_text.hpp"
#include "common/unicode_text.hpp"
#include "config/outbound/yaml_read.hpp"
#include "proxy/builtin/builtins.hpp"
#include "proxy/dialer/default_tcp_dialer.hpp"
#include "proxy/dialer/front_proxy_dialer.hpp"
#include "proxy/group/relay_group.hpp"

namespace vesk::config {

namespace {

using common::OutboundProxyPtr;
using common::OutboundRegistry;
using common::log::Level;
namespace yaml = config::yaml;

// Compared with exact case by is_builtin, so a proxy named "direct" is an ordinary entry, although
// never_primary still keeps it from leading GLOBAL.
constexpr std::array<std::string_view, 6> kBuiltinNames = {"DIRECT", "COMPATIBLE", "REJECT",
                                                           "REJECT-DROP", "PASS", "PASS-RULE"};
// Names GLOBAL never takes as its first member, ignoring ASCII case.
constexpr std::array<std::string_view, 8> kNotPrimary = {"DIRECT", "REJECT", "REJECT-DROP", "COMPATIBLE",
                                                         "PASS",   "PASS-RULE", "GLOBAL", "BLOCK"};
constexpr std::string_view kGlobal = "GLOBAL";

using Error = std::unexpected<std::string>;
using Names = std::unordered_set<std::string_view>;

bool is_builtin(std::string_view name) {
  return std::find(kBuiltinNames.begin(), kBuiltinNames.end(), name) != kBuiltinNames.end();
}

bool never_primary(std::string_view name) {
  return std::any_of(kNotPrimary.begin(), kNotPrimary.end(),
                     [&](std::string_view n) { return common::equals_ignore_ascii_case(n, name); });
}

// entry_name: the "name" text of a `proxies:` mapping.
const std::string* outbound_registry_entry_name(const yaml::Value& entry) {
  const yaml::Value* v = entry_value(entry, "name");
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// The result is a reference, so the empty list for an absent value has to be static; a local one
// would be gone by the time the caller loops over it.
const std::vector<std::string>& listed(const std::optional<std::vector<std::string>>& names) {
  static const std::vector<std::string> kNone;
  return names ? *names : kNone;
}

const CompactLines& listed(const std::optional<CompactLines>& lines) {
  static const CompactLines kNone;
  return lines ? *lines : kNone;
}

// A proxy whose connections must go through another outbound.
struct Declaration {
  std::string proxy;
  std::string front;
};

class RegistryBuild {
 public:
  // Only references are kept: the configuration and the options must outlive the builder. The name
  // views in group_index_ and resolved_ point into that configuration as well.
  RegistryBuild(const RawConfig& raw, const RegistryBuildOptions& options)
      : raw_(raw), options_(options), proxies_(listed_entries(raw)), groups_(listed_groups(raw)) {}

  std::expected<OutboundRegistry, std::string> run() {
    // Checked before add_builtins converts the value to a chrono duration; a value equal to the
    // ceiling passes.
    if (raw_.tcp_connect_timeout && *raw_.tcp_connect_timeout > kMaxConfigSeconds)
      return Error(fmt::format("tcp-connect-timeout: {}s exceeds the {}s ceiling", *raw_.tcp_connect_timeout,
                               kMaxConfigSeconds));
    add_builtins();
    // The order matters. Group names are checked against the registered proxies and fill
    // group_index_, which the cycle search and check_fronts_exist read; scan_dialer_proxies fills
    // declarations_ for the three steps after it.
    for (auto step : {&RegistryBuild::add_proxies, &RegistryBuild::check_group_names,
                      &RegistryBuild::check_group_cycles, &RegistryBuild::scan_dialer_proxies,
                      &RegistryBuild::check_fronts_exist, &RegistryBuild::check_dialer_proxy_cycles,
                      &RegistryBuild::inject_fronts}) {
      if (auto r = (this->*step)(); !r) return Error(std::move(r.error()));
    }
    // Must follow inject_fronts, which replaces registry entries: a list taken earlier would hand
    // groups the outbounds that dial without their front.
    collect_all_proxies();
    for (auto step : {&RegistryBuild::check_strict_providers, &RegistryBuild::build_groups}) {
      if (auto r = (this->*step)(); !r) return Error(std::move(r.error()));
    }
    add_global();
    for (auto step : {&RegistryBuild::check_fronts_built, &RegistryBuild::check_route_back}) {
      if (auto r = (this->*step)(); !r) return Error(std::move(r.error()));
    }
    // The registry is moved out, so a builder serves one run.
    return std::move(registry_);
  }

 private:
  using Step = std::expected<void, std::string>;

  static const std::vector<yaml::Value>& listed_entries(const RawConfig& raw) {
    static const std::vector<yaml::Value> kNone;
    return raw.proxies ? *raw.proxies : kNone;
  }
  static const std::vector<RawProxyGroup>& listed_groups(const RawConfig& raw) {
    static const std::vector<RawProxyGroup> kNone;
    return raw.proxy_groups ? *raw.proxy_groups : kNone;
  }

  void warn(std::string message) const { common::log::emit(Level::Warn, kRegistryLogTarget, message); }

  std::expected<OutboundProxyPtr, std::string> parse(const yaml::Value& entry, proxy::TcpDialerPtr dialer) const {
    return options_.parse_proxy(entry, std::move(dialer), raw_.ipv6.value_or(false));
  }

  void add_builtins() {
    proxy::DirectOptions direct{.mark = raw_.routing_mark, .resolver = options_.resolver};
    if (raw_.tcp_connect_timeout) direct.connect_timeout = std::chrono::seconds(*raw_.tcp_connect_timeout);
    for (auto& outbound : proxy::make_builtin_outbounds(direct)) {
      std::string name(outbound->name());
      registry_.insert_or_assign(std::move(name), std::move(outbound));
    }
  }

  Step add_proxies() {
    for (const auto& entry : proxies_) {
      const std::string* given = outbound_registry_entry_name(entry);
      // Each entry is first parsed with a plain dialer, even one that has a `dialer-proxy`;
      // inject_fronts later parses those again with the front's dialer.
      auto parsed = parse(entry, std::make_shared<proxy::DefaultTcpDialer>());
      if (!parsed) {
        if (options_.strict)
          return Error(fmt::format("proxies: failed to parse '{}' (strict mode): {}", given ? *given : "<unnamed>",
                                   parsed.error()));
        warn(fmt::format("Failed to parse proxy: {}", parsed.error()));
        continue;
      }
      // An entry without a name text is registered under the name its parsed outbound reports.
      std::string name = given ? *given : std::string((*parsed)->name());
      if (is_builtin(name)) {
        if (options_.strict) return Error(fmt::format("proxies: '{}' shadows a built-in adapter (strict mode)", name));
        warn(fmt::format("Proxy named '{}' shadows a built-in adapter; the entry is dropped and the built-in stays",
                         name));
        continue;
      }
      // For entries A, B, A the name list stays A, B while the registry holds the second A: a
      // duplicate replaces the outbound but keeps the first position.
      if (std::find(proxy_names_.begin(), proxy_names_.end(), name) != proxy_names_.end())
        warn(fmt::format("duplicate proxy name '{}': the later entry replaces the earlier one", name));
      else
        proxy_names_.push_back(name);
      registry_.insert_or_assign(std::move(name), std::move(*parsed));
    }
    return {};
  }

  Step check_group_names() {
    for (const auto& g : groups_) {
      // The registry holds only built-ins and accepted proxies at this point, so in lenient mode
      // an entry that failed to parse does not occupy its name.
      if (registry_.contains(g.name))
        return Error(fmt::format("proxy group '{}': the duplicate name — already used by a proxy or reserved built-in",
                                 g.name));
      if (g.interval && *g.interval > kMaxConfigSeconds)
        return Error(fmt::format("proxy group '{}': interval exceeds the {}s ceiling", g.name, kMaxConfigSeconds));
      // The index is the group's offset in the configured list, and the key is a view of the name
      // stored there. emplace refuses a second insertion, which is how a repeated group name shows
      // up.
      if (!group_index_.emplace(g.name, &g - groups_.data()).second)
        return Error(fmt::format("proxy group '{}': the duplicate name — declared more than once", g.name));
    }
    return {};
  }

  bool is_group(std::string_view name) const { return group_index_.contains(name); }

  // Depth-first, without recursion: a long chain of groups is no deeper on
  // the call stack than a short one.
  Step check_group_cycles() {
    // New is unvisited, OnStack is on the path being walked, Done is fully explored. Only an edge
    // to an OnStack group closes a cycle; reaching a Done group merely means that two groups share
    // a member, which is allowed.
    enum class Mark : std::uint8_t { New, OnStack, Done };
    std::vector<Mark> mark(groups_.size(), Mark::New);
    struct Frame {
      std::size_t group;
      std::size_t next_edge = 0;
    };
    for (std::size_t root = 0; root < groups_.size(); ++root) {
      if (mark[root] != Mark::New) continue;
      std::vector<Frame> stack{{root}};
      mark[root] = Mark::OnStack;
      while (!stack.empty()) {
        // The push_back below can move the frames, so `top` must not be used after it; the next
        // turn of the loop fetches it again. next_edge is advanced before that, so a resumed frame
        // goes on with its next member.
        Frame& top = stack.back();
        const auto& edges = listed(groups_[top.group].proxies);
        if (top.next_edge == edges.size()) {
          mark[top.group] = Mark::Done;
          stack.pop_back();
          continue;
        }
        auto it = group_index_.find(edges[top.next_edge++]);
        // A member that is not a group has no members to follow. Unknown names are skipped here
        // too and left to the group builder.
        if (it == group_index_.end()) continue;
        const std::size_t to = it->second;
        if (mark[to] == Mark::OnStack) {
          // The path starts at the repeated group, not at the root. With a -> b -> c -> b the
          // stack is a, b, c and the edge leads to b, so the message reads "b -> c -> b".
          auto from = std::find_if(stack.begin(), stack.end(), [&](const Frame& f) { return f.group == to; });
          std::vector<std::string_view> path;
          for (; from != stack.end(); ++from) path.push_back(groups_[from->group].name);
          path.push_back(groups_[to].name);
          return Error(fmt::format("proxy-group cycle detected: {}", fmt::join(path, " -> ")));
        }
        if (mark[to] == Mark::New) {
          mark[to] = Mark::OnStack;
          stack.push_back({to});
        }
      }
    }
    return {};
  }

  // Only the last mapping of each name counts, so the scan runs backwards.
  Step scan_dialer_proxies() {
    Names looked_at;
    for (auto it = proxies_.rbegin(); it != proxies_.rend(); ++it) {
      const std::string* name = outbound_registry_entry_name(*it);
      // The name is noted before its `dialer-proxy` is read, so a last mapping without that key
      // also hides an earlier one that has it. It also gives each proxy at most one declaration.
      if (!name || !looked_at.insert(*name).second || is_builtin(*name)) continue;
      const yaml::Value* value = it->find("dialer-proxy");
      if (!value || value->is_null()) continue;
      std::string front;
      // Null and the empty text mean "not set". A text of white space only, or a value of another
      // kind such as a number or list, leaves `front` empty and counts as malformed below.
      if (value->is_string() && value->as_string().empty()) continue;
      if (value->is_string()) front = std::string(common::trim_white_space(value->as_string()));
      if (front.empty()) {
        if (options_.strict) return Error(fmt::format("proxy '{}': malformed dialer-proxy value (strict mode)", *name));
        warn(fmt::format("proxy '{}': malformed dialer-proxy value; the node will fail its dials", *name));
        // The placeholder carries the marker prefix that is_malformed_front looks for, so both
        // front checks let it through and the node stays registered instead of failing the whole
        // configuration.
        front = fmt::format("{}{}", kMalformedDialerProxy, *name);
      }
      if (front == *name) return Error(fmt::format("proxy '{}': dialer-proxy points to itself", *name));
      declarations_.push_back({*name, std::move(front)});
    }
    return {};
  }

  static bool is_malformed_front(std::string_view front) { return front.starts_with(kMalformedDialerProxy); }

  Step check_fronts_exist() {
    for (const auto& d : declarations_) {
      // A group is accepted by its declaration and GLOBAL by its name, because neither is built
      // yet; check_fronts_built looks again once they should be.
      if (registry_.contains(d.front) || is_group(d.front) || d.front == kGlobal || is_malformed_front(d.front))
        continue;
      return Error(fmt::format("proxy '{}': dialer-proxy '{}' not found", d.proxy, d.front));
    }
    return {};
  }

  // Peels off declarations whose front is not itself a declared proxy until
  // nothing changes; what stays is on, or leads into, a cycle.
  Step check_dialer_proxy_cycles() {
    Names declared;
    for (const auto& d : declarations_) declared.insert(d.proxy);
    std::vector<bool> kept(declarations_.size(), true);
    // Take the declarations a -> b, b -> DIRECT in this order. The first pass keeps a, since b is
    // declared, and removes b; the second removes a; the third changes nothing and ends the loop.
    // With a -> b, b -> a nothing is ever removed and both are reported. Groups are not followed
    // here, which is left to check_route_back.
    for (bool removed = true; removed;) {
      removed = false;
      for (std::size_t i = 0; i < declarations_.size(); ++i) {
        if (!kept[i] || declared.contains(declarations_[i].front)) continue;
        kept[i] = false;
        declared.erase(declarations_[i].proxy);
        removed = true;
      }
    }
    std::vector<std::string> left;
    for (std::size_t i = 0; i < declarations_.size(); ++i)
      if (kept[i]) left.push_back(fmt::format("{} -> {}", declarations_[i].proxy, declarations_[i].front));
    if (left.empty()) return {};
    return Error(fmt::format("dialer-proxy cycle detected: {}", fmt::join(left, ", ")));
  }

  // Searches from the back to pick the same mapping that scan_dialer_proxies read the declaration
  // from.
  const yaml::Value* last_entry_named(std::string_view name) const {
    for (auto it = proxies_.rbegin(); it != proxies_.rend(); ++it)
      if (const std::string* n = outbound_registry_entry_name(*it); n && *n == name) return &*it;
    return nullptr;
  }

  // Carries the front's name and the cell rather than an outbound, so a proxy can be tied to a
  // group that has not been built yet.
  proxy::DialerProxyRef front_ref(const Declaration& d) const { return {d.front, options_.cell}; }

  Step inject_fronts() {
    for (const auto& d : declarations_) {
      const yaml::Value* entry = last_entry_named(d.proxy);
      if (!entry)
        return Error(fmt::format("proxy '{}': dialer-proxy '{}' not applied; no raw config block found for this name",
                                 d.proxy, d.front));
      // The whole entry is parsed anew because the dialer is handed over at construction.
      auto parsed = parse(*entry, std::make_shared<proxy::FrontProxyTcpDialer>(front_ref(d)));
      if (parsed) {
        registry_.insert_or_assign(d.proxy, std::move(*parsed));
        continue;
      }
      if (options_.strict)
        return Error(fmt::format("proxy '{}': cannot inject dialer-proxy '{}' (strict mode): {}", d.proxy, d.front,
                                 parsed.error()));
      // An entry can parse with the plain dialer and still refuse a front one; read_direct_entry,
      // for instance, puts its dialer through reject_front_dialer. The outbound registered earlier
      // is then kept inside a wrapper that takes over its name.
      if (auto it = registry_.find(d.proxy); it != registry_.end()) {
        warn(fmt::format("proxy '{}': cannot inject dialer-proxy '{}' ({}); falling back to the relay-based wrapper",
                         d.proxy, d.front, parsed.error()));
        it->second = std::make_shared<proxy::DialerProxyWrapper>(front_ref(d), it->second);
      } else {
        warn(fmt::format("proxy '{}': dialer-proxy '{}' not applied ({}); the outbound itself failed to parse",
                         d.proxy, d.front, parsed.error()));
      }
    }
    return {};
  }

  void collect_all_proxies() {
    // proxy_names_ holds neither built-ins nor groups, so the list given to group building
    // contains configured proxies only. Sorting makes its order independent of the
    // configuration's.
    for (const auto& name : proxy_names_)
      if (auto it = registry_.find(name); it != registry_.end()) all_proxies_.push_back({name, it->second});
    std::sort(all_proxies_.begin(), all_proxies_.end(),
              [](const NamedProxy& a, const NamedProxy& b) { return a.name < b.name; });
  }

  Step check_strict_providers() {
    if (!options_.strict) return {};
    for (const auto& g : groups_) {
      // Relay groups and groups that include all members or all providers are exempt from this
      // check of their `use` names.
      if (g.type == "relay" || g.include_all.value_or(false) || g.include_all_providers.value_or(false)) continue;
      for (const auto& name : listed(g.use))
        if (!options_.providers.contains(name))
          return Error(fmt::format("proxy-groups: group '{}' references unknown proxy-provider '{}' (strict mode)",
                                   g.name, name));
    }
    return {};
  }

  // Made anew for each build, so a group sees the groups registered before it.
  GroupParseContext group_context() const {
    return {registry_, all_proxies_, options_.providers, options_.store, options_.default_test_url};
  }

  std::expected<OutboundProxyPtr, std::string> build_group(const RawProxyGroup& g, MemberResolution how) const {
    return parse_proxy_group(g, group_context(), how);
  }

  // Only names of declared groups are waited for. An unknown member does not hold the group back,
  // so the builder gets to judge it.
  bool waits_for_group(const RawProxyGroup& g) const {
    return std::any_of(listed(g.proxies).begin(), listed(g.proxies).end(),
                       [&](const std::string& n) { return is_group(n) && !resolved_.contains(n); });
  }

  void register_group(const RawProxyGroup& g, OutboundProxyPtr group) {
    registry_.insert_or_assign(g.name, std::move(group));
    // resolved_ keeps a view of the name, so `g` must be an element of the configured list.
    // add_global builds from a local RawProxyGroup and therefore sets auto_global_ instead of
    // calling this.
    resolved_.insert(g.name);
  }

  // build_ready: `how` builds every pending group whose member groups are
  // built; the rest stay pending. Whether one was built.
  bool build_ready(std::vector<const RawProxyGroup*>& pending, MemberResolution how) {
    std::vector<const RawProxyGroup*> waiting;
    for (const RawProxyGroup* g : pending) {
      // A group registered here counts at once for those after it in the same pass: configured as
      // b, then a with member b, both are built in one pass, while the reverse order takes two. A
      // failed build is put back with the waiting ones and its error is dropped, to be produced
      // again when the build gives up.
      if (!waits_for_group(*g))
        if (auto built = build_group(*g, how)) {
          register_group(*g, std::move(*built));
          continue;
        }
      waiting.push_back(g);
    }
    const bool progressed = waiting.size() < pending.size();
    pending = std::move(waiting);
    return progressed;
  }

  // Each pass builds the groups whose member groups are all built. A pass
  // that builds nothing ends the strict build with every remaining error;
  // the lenient build then tries the lenient builder on them instead.
  Step build_groups() {
    std::vector<const RawProxyGroup*> pending;
    for (const auto& g : groups_) pending.push_back(&g);
    // A pass that neither builds a group nor ends the loop does not occur, so n groups need at
    // most n passes.
    const std::size_t max_passes = groups_.size() + 1;
    for (std::size_t pass = 0; pass < max_passes && !pending.empty(); ++pass) {
      if (build_ready(pending, MemberResolution::Strict) || pending.empty()) continue;
      if (options_.strict) return reject_pending(pending);
      // One lenient success is enough to go on: the next pass starts with the strict builder
      // again, as groups that waited for this one may now build normally. Without any, the rest
      // get a last try and the loop ends.
      if (!build_ready(pending, MemberResolution::Lenient)) {
        give_up_leniently(pending);
        pending.clear();
      }
    }
    if (pending.empty()) return {};
    if (!options_.strict) {
      give_up_leniently(pending);
      return {};
    }
    std::vector<std::string_view> names;
    for (const RawProxyGroup* g : pending) names.push_back(g->name);
    return Error(fmt::format("proxy-groups: strict mode could not resolve {} group(s) after {} passes: {}",
                             pending.size(), max_passes, fmt::join(names, ", ")));
  }

  Step reject_pending(const std::vector<const RawProxyGroup*>& pending) {
    std::vector<std::string> errors;
    for (const RawProxyGroup* g : pending) {
      // Builds once more to obtain the error texts, this time without waiting for member groups,
      // so blocked groups are listed beside the ones that blocked them. The result is an error
      // even if some of them build now.
      auto built = build_group(*g, MemberResolution::Strict);
      if (built)
        register_group(*g, std::move(*built));
      else
        errors.push_back(fmt::format("'{}': {}", g->name, built.error()));
    }
    return Error(fmt::format("proxy-groups: strict mode rejected {} group(s): {}", errors.size(),
                             fmt::join(errors, "; ")));
  }

  void give_up_leniently(const std::vector<const RawProxyGroup*>& pending) {
    for (const RawProxyGroup* g : pending) {
      // Each group gets one try in list order, whether or not its member groups exist. One that
      // fails stays out of the registry, which later fails the build if a proxy names it as its
      // front.
      auto built = build_group(*g, MemberResolution::Lenient);
      if (built)
        register_group(*g, std::move(*built));
      else
        warn(fmt::format("Failed to parse proxy group '{}': {}", g->name, built.error()));
    }
  }

  // primary_member: the MATCH target of the last MATCH line that has one,
  // else the first usable group, else the first usable proxy entry.
  std::optional<std::string> primary_member() const {
    auto usable = [&](std::string_view name) { return !never_primary(name) && registry_.contains(name); };
    const auto& rules = listed(raw_.rules);
    for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
      std::string_view line = *it;
      const auto comma = line.find(',');
      // The comma test drops a bare "MATCH" line, and the search goes on with the line before it.
      if (common::trim_white_space(line.substr(0, comma)) != "MATCH" || comma == std::string_view::npos) continue;
      std::string_view rest = line.substr(comma + 1);
      // "MATCH, Proxy,extra" gives "Proxy": the target ends at the next comma and is trimmed.
      const auto target = common::trim_white_space(rest.substr(0, rest.find(',')));
      if (usable(target)) return std::string(target);
      // Only the last MATCH line with a target counts. If it is "MATCH,DIRECT", earlier MATCH
      // lines are not consulted and the choice passes to the groups.
      break;
    }
    for (const auto& g : groups_)
      if (usable(g.name)) return g.name;
    for (const auto& entry : proxies_)
      if (const std::string* name = outbound_registry_entry_name(entry); name && usable(*name)) return *name;
    return std::nullopt;
  }

  void add_global() {
    // A configured group or proxy named GLOBAL takes precedence and is left as it is.
    if (registry_.contains(kGlobal)) return;
    std::vector<std::string> members;
    for (const auto& [name, outbound] : registry_) members.push_back(name);
    // Sorted so that the member order does not depend on how the registry iterates.
    std::sort(members.begin(), members.end());
    const auto primary = primary_member();
    if (primary) {
      auto at = std::find(members.begin(), members.end(), *primary);
      // Moves the primary to the front and keeps the others in order: A, B, C, D with primary C
      // becomes C, A, B, D. The name is found for certain, since primary_member returns only
      // registered names and the list was copied from the registry.
      std::rotate(members.begin(), at, at + 1);
    }
    RawProxyGroup global;
    global.name = kGlobal;
    global.type = "select";
    global.proxies = std::move(members);
    auto built = build_group(global, MemberResolution::Strict);
    // Only a warning, even in strict mode; a proxy that has GLOBAL as its front is then refused by
    // check_fronts_built.
    if (!built) {
      warn(fmt::format("Failed to create GLOBAL selector: {}", built.error()));
      return;
    }
    registry_.insert_or_assign(std::string(kGlobal), std::move(*built));
    auto_global_ = true;
    VESK_LOG_FIELDS(Level::Info, kRegistryLogTarget, "Auto-created GLOBAL selector with all proxies",
                    {"primary", primary.value_or("DIRECT")});
  }

  Step check_fronts_built() {
    for (const auto& d : declarations_) {
      // Groups and GLOBAL no longer pass by name alone: by now they must have been built.
      if (registry_.contains(d.front) || is_malformed_front(d.front)) continue;
      return Error(fmt::format("proxy '{}': dialer-proxy '{}' is declared but did not build into a registry entry",
                               d.proxy, d.front));
    }
    return {};
  }

  // next_hops: where a dial through `name` may go next.
  template <class F>
  void for_each_next_hop(std::string_view name, F&& f) const {
    if (auto it = std::find_if(declarations_.begin(), declarations_.end(),
                               [&](const Declaration& d) { return d.proxy == name; });
        it != declarations_.end())
      f(std::string_view(it->front));
    if (auto it = group_index_.find(name); it != group_index_.end() && resolved_.contains(name)) {
      const RawProxyGroup& g = groups_[it->second];
      for (const auto& m : listed(g.proxies))
        if (registry_.contains(m)) f(std::string_view(m));
      if (g.include_all_proxies.value_or(false))
        for (const auto& p : proxy_names_) f(std::string_view(p));
    } else if (name == kGlobal && auto_global_) {
      for (const auto& [n, outbound] : registry_) f(std::string_view(n));
    }
  }

  // Walks from each front through fronts and group members, looking for the proxy that declared
  // it. With P -> G and a group G that lists P, the first step already finds P. It also catches P
  // -> G, G listing Q, Q -> P, which check_dialer_proxy_cycles lets through because G is not a
  // declared proxy.
  Step check_route_back() {
    for (const auto& d : declarations_) {
      if (!registry_.contains(d.proxy)) continue;
      Names visited{d.front};
      std::vector<std::string_view> todo{d.front};
      bool loops = false;
      while (!todo.empty() && !loops) {
        const std::string_view at = todo.back();
        todo.pop_back();
        for_each_next_hop(at, [&](std::string_view next) {
          if (next == d.proxy) loops = true;
          // Each name is queued once, so the walk ends even when groups and fronts that do not
          // involve this proxy are reached repeatedly.
          if (visited.insert(next).second) todo.push_back(next);
        });
      }
      if (loops)
        return Error(fmt::format("proxy '{}': dialer-proxy '{}' can route back to '{}' through group membership, "
                                 "which would recurse forever on the first dial",
                                 d.proxy, d.front, d.proxy));
    }
    return {};
  }

  const RawConfig& raw_;
  const RegistryBuildOptions& options_;
  const std::vector<yaml::Value>& proxies_;
  const std::vector<RawProxyGroup>& groups_;
  OutboundRegistry registry_;
  std::vector<std::string> proxy_names_;  // in configuration order
  std::unordered_map<std::string_view, std::size_t> group_index_;
  // Each proxy appears at most once, which the peeling in check_dialer_proxy_cycles relies on when
  // it erases a name.
  std::vector<Declaration> declarations_;  // last configured first
  std::vector<NamedProxy> all_proxies_;
  Names resolved_;
  bool auto_global_ = false;
};

}  // namespace

std::expected<OutboundRegistry, std::string> build_outbound_registry(const RawConfig& raw,
                                                                     const RegistryBuildOptions& options) {
  return RegistryBuild(raw, options).run();
}

boost::asio::awaitable<std::expected<OutboundRegistry, std::string>> build_outbound_registry_on_pool(
    std::shared_ptr<const RawConfig> raw, RegistryBuildOptions options) {
  // The job owns the configuration and the options, because RegistryBuild keeps references to both
  // while it runs on the pool.
  auto job = [raw = std::move(raw), options = std::move(options)] { return build_outbound_registry(*raw, options); };
  auto built = common::spawn_blocking(std::move(job));
  co_return co_await std::move(built);
}

}  // namespace vesk::config
