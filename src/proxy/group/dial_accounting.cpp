/*
 * Turns the outcome of a group member's dial into health accounting. Both public functions create
 * the member's dial and pass it to accounted, which keeps a DialFailureGuard alive across the
 * await. A dial that returns disarms the guard, then clears the window or goes through
 * account_dial_failure; one dropped while suspended reaches the same function from the guard's
 * destructor. The window is shared by the whole group, so the member whose failure completes it is
 * marked dead, whoever caused the earlier ones.
 */
#include "proxy/group/dial_accounting.hpp"

#include <cerrno>

#include "common/log.hpp"

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;
using common::ProxyError;

constexpr std::string_view kLogTarget = "vesk_proxy::group";

bool is_builtin(common::AdapterType t) noexcept {
  using enum common::AdapterType;
  return t == Direct || t == Reject || t == RejectDrop || t == Pass || t == PassRule || t == Compatible;
}

void mark_dead(std::string_view group, common::OutboundProxy& member) {
  VESK_DEBUG(kLogTarget, "proxy-group '{}': marking member '{}' dead after repeated dial failures", group,
             member.name());
  member.health().set_alive(false);
}

template <class T>
asio::awaitable<std::expected<T, ProxyError>> accounted(std::string_view group, MemberFailureTracker& window,
                                                        common::OutboundProxyPtr member,
                                                        std::optional<GroupClock::time_point> deadline,
                                                        asio::awaitable<std::expected<T, ProxyError>> dial) {
  // Lives in the coroutine frame, so destroying the suspended frame, or an exception out of the
  // dial, runs its destructor while it is still armed.
  DialFailureGuard guard(group, window, member, deadline);
  auto result = co_await std::move(dial);
  // Comes before the accounting below; otherwise a failure returned after the deadline would be
  // counted twice.
  guard.disarm();
  if (result) {
    window.clear();
  } else {
    account_dial_failure(group, window, *member, result.error(), GroupClock::now());
  }
  co_return result;
}

}  // namespace

bool is_probe_metadata(const common::Metadata& m) noexcept {
  return m.type == common::InboundType::Tunnel || m.probe_origin;
}

bool MemberFailureTracker::record_failure(GroupClock::time_point now) {
  std::lock_guard lock(mutex_);
  const std::uint32_t before = count_++;
  if (before == 0) {
    start_ = now;
    return false;
  }
  // A failure after the window has run out starts nothing: the next one
  // opens a fresh window.
  if (start_ && now - *start_ > kFailureWindow) {
    count_ = 0;
    start_.reset();
    return false;
  }
  // Failures at 0, 1, 2, 3 and 4 s bring the count to 5, and the last returns true. Had the fifth
  // come at 6 s, the branch above would have reset the window; at exactly 5 s it still counts.
  if (count_ < kFailureThreshold) return false;
  count_ = 0;
  start_.reset();
  return true;
}

void MemberFailureTracker::clear() {
  std::lock_guard lock(mutex_);
  count_ = 0;
  start_.reset();
}

std::uint32_t MemberFailureTracker::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::optional<GroupClock::time_point> MemberFailureTracker::window_start() const {
  std::lock_guard lock(mutex_);
  return start_;
}

bool is_local_shortage(const common::IoError& e) noexcept {
  if (e.kind() == common::IoErrorKind::OutOfMemory) return true;
  const auto code = e.os_code();
  return code && (*code == ENOMEM || *code == EMFILE || *code == ENFILE || *code == ENOBUFS);
}

void account_dial_failure(std::string_view group, MemberFailureTracker& window, common::OutboundProxy& member,
                          const ProxyError& error, GroupClock::time_point now) {
  if (is_builtin(member.adapter_type())) return;
  if (common::is_unsupported_proxy_error(error)) return;
  // The shortage test looks at the root cause, while the search for "refused" below covers the
  // text of the whole error.
  const ProxyError& inner = error.innermost();
  if (inner.kind() == common::ProxyErrorKind::Io && is_local_shortage(inner.io_error())) return;
  if (error.to_string().find("refused") != std::string::npos) {
    mark_dead(group, member);
    return;
  }
  if (window.record_failure(now)) mark_dead(group, member);
}

DialFailureGuard::~DialFailureGuard() {
  if (!armed_ || !deadline_) return;
  const auto now = GroupClock::now();
  // A dial given up before its deadline, such as one the caller cancelled, says nothing about the
  // member.
  if (now < *deadline_) return;
  account_dial_failure(
      group_, window_, *member_,
      ProxyError::io(common::IoError(common::IoErrorKind::TimedOut, "outbound dial deadline elapsed")), now);
}

asio::awaitable<std::expected<common::BoxedTunnelStream, ProxyError>> accounted_dial_tcp(
    std::string_view group, MemberFailureTracker& window, common::OutboundProxyPtr member,
    const common::Metadata& metadata, common::DialContext& ctx) {
  // Created before member is moved away; the guard inside accounted then holds the member until
  // the dial ends.
  auto dial = member->dial_tcp(metadata, ctx);
  return accounted<common::BoxedTunnelStream>(group, window, std::move(member), ctx.current_dial_deadline(),
                                              std::move(dial));
}

asio::awaitable<std::expected<common::ProxyPacketConnPtr, ProxyError>> accounted_dial_udp(
    std::string_view group, MemberFailureTracker& window, common::OutboundProxyPtr member,
    const common::Metadata& metadata, common::DialContext& ctx) {
  auto dial = member->dial_udp(metadata, ctx);
  return accounted<common::ProxyPacketConnPtr>(group, window, std::move(member), ctx.current_dial_deadline(),
                                               std::move(dial));
}

}  // namespace vesk::proxy
