// SelectorGroup (configuration type "select"): every dial goes to the member
// the user chose, or to the first member while there is no usable choice.
// It neither counts use nor accounts failures.
#pragma once

#include <optional>
#include <string>

#include "common/outbound/outbound.hpp"
#include "proxy/group/group_base.hpp"
#include "proxy/group/group_choice.hpp"
#include "proxy/group/group_members.hpp"

namespace vesk::proxy {

struct SelectorGroupOptions {
  std::string name;
  MemberSources members;
  // The stored selection becomes the initial one, whatever its value.
  std::optional<GroupStore> store;
};

class SelectorGroup final : public GroupBase, public common::SelectableGroup {
 public:
  explicit SelectorGroup(SelectorGroupOptions options);

  // current: the selected member, else the first; null with no member.
  common::OutboundProxyPtr current() const;
  std::optional<std::string> selection() const;

  common::AdapterType adapter_type() const override { return common::AdapterType::Selector; }
  bool support_udp(const common::DialContext& ctx) const override;
  boost::asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> dial_tcp(
      const common::Metadata& metadata, common::DialContext& ctx) override;
  boost::asio::awaitable<std::expected<common::ProxyPacketConnPtr, common::ProxyError>> dial_udp(
      const common::Metadata& metadata, common::DialContext& ctx) override;
  boost::asio::awaitable<std::expected<common::BoxedStream, common::ProxyError>> connect_over(
      common::BoxedStream stream, const common::Metadata& metadata, common::DialContext& ctx) override;
  common::OutboundProxyPtr unwrap(const common::Metadata&, bool) override { return current(); }

  bool alive() const override;
  bool alive_for_url(std::string_view url) const override;
  std::uint16_t last_delay() const override;
  std::uint16_t last_delay_for_url(std::string_view url) const override;
  std::vector<common::delay_sample> delay_history() const override;

  common::OutboundProxy* as_any() override { return this; }
  std::optional<std::vector<common::OutboundProxyPtr>> members() const override { return members_.all(); }
  std::optional<std::string> now() const override;
  common::SelectableGroup* as_selectable() override { return this; }

  boost::asio::awaitable<std::expected<void, common::ProxyError>> select(std::string name) override;
  void set_fixed(std::optional<std::string> name) override;
  std::optional<std::string> fixed() const override { return std::nullopt; }
  bool is_auto_select() const override { return false; }

 private:
  MemberSources members_;
  std::optional<GroupStore> store_;
  ChoiceSlot selection_;
};

// connect_over_unsupported: the NotSupported error every choosing group
// answers connect_over with ("{}: connect_over not supported").
common::ProxyError connect_over_unsupported(std::string_view group);

}  // namespace vesk::proxy
