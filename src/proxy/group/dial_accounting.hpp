// What the fallback, url-test and load-balance groups do around a member's
// dial: count it as use (unless it is a health probe's), watch it with a
// guard that notices a dial abandoned after its deadline, and account its
// failure in the group's window, marking a member dead after repeated
// failures or at once when the peer refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/outbound/outbound.hpp"

namespace vesk::proxy {

using GroupClock = std::chrono::steady_clock;

// Failures within kFailureWindow of the first one; the kFailureThreshold-th
// marks the member that caused it dead.
inline constexpr auto kFailureWindow = std::chrono::seconds(5);
inline constexpr std::uint32_t kFailureThreshold = 5;

// is_probe_metadata: the connection is a health probe's (inbound Tunnel, or
// the probe mark a relay chain carries along).
bool is_probe_metadata(const common::Metadata& m) noexcept;

// MemberFailureTracker: one group's failure window. Failures of different
// members add up; a successful dial clears it.
class MemberFailureTracker {
 public:
  // record_failure counts one failure at `now`; true when it is the one that
  // reaches the threshold (the window is then reset).
  bool record_failure(GroupClock::time_point now);
  void clear();

  std::uint32_t count() const;
  std::optional<GroupClock::time_point> window_start() const;

 private:
  mutable std::mutex mutex_;
  std::uint32_t count_ = 0;
  std::optional<GroupClock::time_point> start_;
};

// is_local_shortage: an I/O error that says this machine ran short (memory,
// descriptors, buffer space), not that the member failed.
bool is_local_shortage(const common::IoError& e) noexcept;

// account_dial_failure applies one dial failure of `member` through `group`.
// Built-in members, unsupported operations and local shortages are ignored;
// an error whose text says "refused" marks the member dead at once; anything
// else counts in the window.
void account_dial_failure(std::string_view group, MemberFailureTracker& window, common::OutboundProxy& member,
                          const common::ProxyError& error, GroupClock::time_point now);

// DialFailureGuard watches one member dial. Destroyed while still armed (the
// dial was abandoned) after `deadline` has passed, it accounts a timed-out
// failure "outbound dial deadline elapsed"; before the deadline, or without
// one, nothing. The group name and window must outlive the guard.
class DialFailureGuard {
 public:
  DialFailureGuard(std::string_view group, MemberFailureTracker& window, common::OutboundProxyPtr member,
                   std::optional<GroupClock::time_point> deadline)
      : group_(group), window_(window), member_(std::move(member)), deadline_(deadline) {}
  DialFailureGuard(const DialFailureGuard&) = delete;
  DialFailureGuard& operator=(const DialFailureGuard&) = delete;
  ~DialFailureGuard();

  void disarm() noexcept { armed_ = false; }

 private:
  std::string_view group_;
  MemberFailureTracker& window_;
  common::OutboundProxyPtr member_;
  std::optional<GroupClock::time_point> deadline_;
  bool armed_ = true;
};

// accounted_dial_tcp / accounted_dial_udp dial `member` under a guard and
// account the outcome: success clears the window, a failure is accounted
// and returned unchanged. `group` and `window` must outlive the dial.
boost::asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> accounted_dial_tcp(
    std::string_view group, MemberFailureTracker& window, common::OutboundProxyPtr member,
    const common::Metadata& metadata, common::DialContext& ctx);
boost::asio::awaitable<std::expected<common::ProxyPacketConnPtr, common::ProxyError>> accounted_dial_udp(
    std::string_view group, MemberFailureTracker& window, common::OutboundProxyPtr member,
    const common::Metadata& metadata, common::DialContext& ctx);

}  // namespace vesk::proxy
