// parse_proxy_group turns one "proxy-groups" entry into a group outbound
// (select, url-test, fallback, load-balance or relay), resolving its static
// members in the registry built so far and its providers by name. The strict
// form fails on a member or provider name that resolves to nothing; the
// lenient form skips it with a warning. Everything else is the same.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/outbound/dialer_registry.hpp"
#include "config/outbound/name_filter.hpp"
#include "config/raw_sections.hpp"
#include "proxy/group/group_choice.hpp"
#include "proxy/group/group_members.hpp"

namespace vesk::config {

// Warnings of group entries are logged under this target.
inline constexpr std::string_view kGroupLogTarget = "vesk_config::proxy_group";

// default_test_url: the test URL of a group without `url`, fixed when vesk
// is built (VESK_DEFAULT_TEST_URL).
std::string_view default_test_url() noexcept;

// ProxyProviderView: a proxy provider as groups see it.
class ProxyProviderView {
 public:
  virtual ~ProxyProviderView() = default;
  // member_view: with empty `filters` the provider's own shared node list;
  // otherwise a list of the passing nodes that the provider keeps and
  // refilters whenever its node list is replaced.
  virtual proxy::ProviderMembersPtr member_view(const NameFilters& filters) = 0;
};
using ProxyProviderViewPtr = std::shared_ptr<ProxyProviderView>;
// Providers by name, in name order.
using ProxyProviderMap = std::map<std::string, ProxyProviderViewPtr, std::less<>>;

// NamedProxy: one proxy of the configuration's "proxies" list.
struct NamedProxy {
  std::string name;
  common::OutboundProxyPtr proxy;
};

// GroupParseContext: what one entry is resolved against. All borrowed for
// the call only.
struct GroupParseContext {
  const common::OutboundRegistry& registry;   // built so far
  std::span<const NamedProxy> all_proxies;     // sorted by name
  const ProxyProviderMap& providers;
  const std::optional<proxy::GroupStore>& store;
  std::string_view default_test_url;
};

enum class MemberResolution : bool { Lenient, Strict };

// parse_proxy_group: the group, or the entry's first problem as text.
std::expected<common::OutboundProxyPtr, std::string> parse_proxy_group(const RawProxyGroup& entry,
                                                                       const GroupParseContext& context,
                                                                       MemberResolution resolution);

// warn_unused_group_keys: one warning per health-check key (url, interval,
// lazy, tolerance, expected-status) that `entry` sets, which a `type_name`
// group does not use.
void warn_unused_group_keys(std::string_view type_name, std::string_view group, const RawProxyGroup& entry);

}  // namespace vesk::config
