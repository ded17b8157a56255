// AutoGroup: what the fallback and url-test groups share: a test URL and
// expected status, a forced member the user may fix (persisted), use
// counting, and the accounted dial of the member they pick. Each kind says
// which member a dial takes (dial_member) and which one status answers
// describe (current).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "common/outbound/outbound.hpp"
#include "proxy/group/dial_accounting.hpp"
#include "proxy/group/group_base.hpp"
#include "proxy/group/group_choice.hpp"
#include "proxy/group/group_members.hpp"

namespace vesk::proxy {

struct AutoGroupOptions {
  std::string name;
  MemberSources members;
  std::string test_url;
  // The expected-status expression; empty for the default 200-299.
  std::string expected_status;
  // A non-empty stored choice becomes the initial forced member.
  std::optional<GroupStore> store;
  // url-test only: the hysteresis margin in milliseconds.
  std::uint16_t tolerance = 150;
};

class AutoGroup : public GroupBase, public common::SelectableGroup {
 public:
  // dial_member: the member a dial or touching look-up takes now.
  virtual common::OutboundProxyPtr dial_member() const = 0;
  // current: the member status answers describe.
  virtual common::OutboundProxyPtr current() const = 0;

  const MemberFailureTracker& failure_window() const noexcept { return window_; }
  const std::string& group_test_url() const noexcept { return test_url_; }

  bool support_udp(const common::DialContext& ctx) const override;
  boost::asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> dial_tcp(
      const common::Metadata& metadata, common::DialContext& ctx) override;
  boost::asio::awaitable<std::expected<common::ProxyPacketConnPtr, common::ProxyError>> dial_udp(
      const common::Metadata& metadata, common::DialContext& ctx) override;
  boost::asio::awaitable<std::expected<common::BoxedStream, common::ProxyError>> connect_over(
      common::BoxedStream stream, const common::Metadata& metadata, common::DialContext& ctx) override;
  common::OutboundProxyPtr unwrap(const common::Metadata& metadata, bool touch) override;

  bool alive() const override;
  bool alive_for_url(std::string_view url) const override;
  std::uint16_t last_delay() const override;
  std::uint16_t last_delay_for_url(std::string_view url) const override;
  std::vector<common::delay_sample> delay_history() const override;

  std::optional<std::vector<common::OutboundProxyPtr>> members() const override { return members_.all(); }
  std::optional<std::string> now() const override;
  common::SelectableGroup* as_selectable() override { return this; }
  std::optional<std::string> test_url() const override { return test_url_; }
  std::optional<std::string> expected_status() const override { return expected_status_; }
  std::uint64_t use_count() const override { return use_count_.load(std::memory_order_relaxed); }

  boost::asio::awaitable<std::expected<void, common::ProxyError>> select(std::string name) override;
  void set_fixed(std::optional<std::string> name) override;
  std::optional<std::string> fixed() const override;
  bool is_auto_select() const override { return true; }

 protected:
  explicit AutoGroup(AutoGroupOptions& options);

  // after_select runs once `member` has become the forced one.
  virtual boost::asio::awaitable<void> after_select(common::OutboundProxyPtr member);

  void count_use(const common::Metadata& m) noexcept;

  const MemberSources members_;
  const std::string test_url_;
  const std::string expected_status_;
  const std::optional<GroupStore> store_;
  mutable ChoiceSlot forced_;
  MemberFailureTracker window_;
  std::atomic<std::uint64_t> use_count_{0};
};

}  // namespace vesk::proxy
