// LoadBalanceGroup (configuration type "load-balance"): spreads dials over
// its usable members, round-robin or by a consistent hash of the site.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/outbound/outbound.hpp"
#include "proxy/group/dial_accounting.hpp"
#include "proxy/group/group_base.hpp"
#include "proxy/group/group_members.hpp"

namespace vesk::proxy {

enum class LoadBalanceStrategy { RoundRobin, ConsistentHashing };

// Re-hashes tried before falling back to the first usable member.
inline constexpr int kMaxRehash = 5;

struct LoadBalanceOptions {
  std::string name;
  MemberSources members;
  std::string test_url;
  std::string expected_status;  // empty for the default
  LoadBalanceStrategy strategy = LoadBalanceStrategy::RoundRobin;
};

// fnv1a_64: 64-bit FNV-1a of `bytes`.
std::uint64_t fnv1a_64(std::string_view bytes) noexcept;
// jump_consistent_hash: Lamping and Veach's bucket of `key` among `buckets`
// (buckets >= 1).
std::int32_t jump_consistent_hash(std::uint64_t key, std::int32_t buckets) noexcept;
// consistent_hash_key: the destination's IP literal host, else its
// registrable domain, else the destination IP, else the empty text.
std::string consistent_hash_key(const common::Metadata& metadata);

class LoadBalanceGroup final : public GroupBase {
 public:
  explicit LoadBalanceGroup(LoadBalanceOptions options);

  // pick: the member for `metadata` (UDP when `udp`, asked inside the dial
  // `ctx`), moving the round-robin counter only when `advance`; null when
  // none is usable.
  common::OutboundProxyPtr pick(const common::Metadata& metadata, bool udp, bool advance,
                                const common::DialContext& ctx = common::DialContext{}) const;
  const MemberFailureTracker& failure_window() const noexcept { return window_; }

  common::AdapterType adapter_type() const override { return common::AdapterType::LoadBalance; }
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
  std::optional<std::string> test_url() const override { return test_url_; }
  std::optional<std::string> expected_status() const override { return expected_status_; }
  std::uint64_t use_count() const override { return use_count_.load(std::memory_order_relaxed); }

 private:
  bool usable(const common::OutboundProxy& m, bool udp, const common::DialContext& ctx) const;
  common::OutboundProxyPtr first_alive() const;
  void count_use(const common::Metadata& m) noexcept;

  const MemberSources members_;
  const std::string test_url_;
  const std::string expected_status_;
  const LoadBalanceStrategy strategy_;
  mutable std::atomic<std::uint64_t> counter_{0};
  std::atomic<std::uint64_t> use_count_{0};
  MemberFailureTracker window_;
};

}  // namespace vesk::proxy
