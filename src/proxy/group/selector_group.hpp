// SelectorGroup (configuration type "select"): every dial goes to the member
// the user chose, or to the first member while there is no usable choice.
// It neither counts use nor accounts failures.
#pragma once

#include <optional>
#include <string>

#include "common/outbound/outbound.hpp"
#include "proxy/group/group_choice.hpp"
#include "proxy/group/group_members.hpp"

namespace vesk::proxy {

struct SelectorGroupOptions {
  std::string name;
  MemberSources members;
  // The stored selection becomes the initial one, whatever its value.
  std::optional<GroupStore> store;
};

class SelectorGroup final : public common::OutboundProxy, public common::SelectableGroup {
 public:
  explicit SelectorGroup(SelectorGroupOptions options);

  // current: the selected member, else the first; null with no member.
  common::OutboundProxyPtr current() const;
  std::optional<std::string> selection() const;

  std::string_view name() const override { return name_; }
  common::AdapterType adapter_type() const override { return common::AdapterType::Selector; }
  std::string addr() const override { return {}; }
  bool support_udp() const override;
  boost::asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> dial_tcp(
      const common::Metadata& metadata, common::DialContext& ctx) override;
  boost::asio::awaitable<std::expected<common::ProxyPacketConnPtr, common::ProxyError>> dial_udp(
      const common::Metadata& metadata, common::DialContext& ctx) override;
  boost::asio::awaitable<std::expected<common::BoxedStream, common::ProxyError>> connect_over(
      common::BoxedStream stream, const common::Metadata& metadata, common::DialContext& ctx) override;
  common::OutboundProxyPtr unwrap(const common::Metadata&, bool) override { return current(); }
  void reset() override {}
  common::HealthState& health() override { return health_; }

  bool alive() const override;
  bool alive_for_url(std::string_view url) const override;
  std::uint16_t last_delay() const override;
  std::uint16_t last_delay_for_url(std::string_view url) const override;
  std::vector<common::delay_sample> delay_history() const override;
  common::OutboundProxy* as_any() override { return this; }
  std::optional<std::vector<std::string>> member_names() const override { return members_.names(); }
  std::optional<std::vector<common::OutboundProxyPtr>> members() const override { return members_.all(); }
  std::optional<std::string> now() const override;
  common::SelectableGroup* as_selectable() override { return this; }
  std::optional<std::string> test_url() const override { return std::nullopt; }
  std::optional<std::string> expected_status() const override { return std::nullopt; }
  std::uint64_t use_count() const override { return 0; }

  boost::asio::awaitable<std::expected<void, common::ProxyError>> select(std::string name) override;
  void set_fixed(std::optional<std::string> name) override;
  std::optional<std::string> fixed() const override { return std::nullopt; }
  bool is_auto_select() const override { return false; }

 private:
  std::string name_;
  MemberSources members_;
  std::optional<GroupStore> store_;
  ChoiceSlot selection_;
  common::HealthState health_;
};

// connect_over_unsupported: the NotSupported error every choosing group
// answers connect_over with ("{}: connect_over not supported").
common::ProxyError connect_over_unsupported(std::string_view group);

}  // namespace vesk::proxy
