/*
 * Keeps a process-wide list of interface bindings, newest last, and pins sockets to the interface
 * at the back. A push checks the name, takes a fresh id and hands back a guard carrying both;
 * releasing or destroying that guard erases the entry with that id, wherever it stands. Pinning
 * reads the back entry at call time, so a later push or release does not touch sockets already
 * pinned. One shared mutex guards the list, and the log lines are written after it is unlocked.
 */
#include "common/outbound_iface.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "platform/netif.hpp"

namespace vesk::common {
namespace {

constexpr std::string_view kOutboundIfaceLogTarget = "vesk_common::outbound_iface";
// The facility named in the log lines.
constexpr std::string_view kPinOption = "SO_BINDTODEVICE";

struct Binding {
  std::string name;
  // Release finds its entry by id, because the same name may be on the stack more than once.
  std::uint64_t id;
  std::uint32_t index;
};

// Oldest first; the last entry is the active binding.
struct BindingStack {
  std::shared_mutex lock;
  std::vector<Binding> entries;
  std::atomic<std::uint64_t> next_id{1};
};

BindingStack& stack() {
  // Built on first use; C++ makes the initialisation of a local static thread-safe.
  static BindingStack s;
  return s;
}

void release_binding(const std::string& name, std::uint64_t id) {
  BindingStack& s = stack();
  std::optional<std::string> now_active;
  {
    std::unique_lock lk(s.lock);
    auto it = std::find_if(s.entries.begin(), s.entries.end(),
                           [id](const Binding& b) { return b.id == id; });
    if (it == s.entries.end()) return;
    // Has to be worked out before the erase, which invalidates `it`.
    bool was_active = std::next(it) == s.entries.end();
    s.entries.erase(it);
    // A binding below the top went away: the active one is unchanged.
    if (!was_active) return;
    // Copied under the lock for the log lines below. With eth0 under wlan0, releasing wlan0
    // reports eth0 as restored; with eth0 under eth0, releasing the top one logs nothing.
    if (!s.entries.empty()) now_active = s.entries.back().name;
  }
  if (!now_active) {
    VESK_INFO(kOutboundIfaceLogTarget, "outbound interface binding cleared");
  } else if (*now_active != name) {
    VESK_INFO(kOutboundIfaceLogTarget, "outbound interface binding restored to '{}' ({})", *now_active,
              kPinOption);
  }
}

}  // namespace

std::expected<OutboundIfaceGuard, IoError> set_outbound_iface(std::string_view name) {
  if (name.empty())
    return std::unexpected(IoError(IoErrorKind::InvalidInput, "outbound interface name is empty"));
  // A C string ends at its first NUL, so a name with one inside could be taken for a shorter name.
  if (name.find('\0') != std::string_view::npos)
    return std::unexpected(IoError(
        IoErrorKind::InvalidInput, fmt::format("outbound interface name '{}' contains a NUL byte", name)));
  std::string owned(name);
  std::uint32_t index = platform::interface_index(owned);
  if (index == 0)
    return std::unexpected(
        IoError(IoErrorKind::NotFound, fmt::format("outbound interface '{}' does not exist", owned)));

  BindingStack& s = stack();
  // Relaxed order is enough, as the id only has to be unique; the mutex publishes the entry.
  // Concurrent pushes may land out of id order, so position, not id, decides which is active.
  std::uint64_t id = s.next_id.fetch_add(1, std::memory_order_relaxed);
  std::optional<std::string> previous;
  {
    std::unique_lock lk(s.lock);
    if (!s.entries.empty()) previous = s.entries.back().name;
    s.entries.push_back(Binding{owned, id, index});
  }
  if (!previous) {
    VESK_INFO(kOutboundIfaceLogTarget, "outbound sockets bound to interface '{}' ({})", owned, kPinOption);
  } else if (*previous == owned) {
    VESK_DEBUG(kOutboundIfaceLogTarget, "outbound interface binding '{}' taken over by a new owner", owned);
  } else {
    VESK_INFO(kOutboundIfaceLogTarget, "outbound sockets bound to interface '{}' ({}; supersedes '{}')", owned,
              kPinOption, *previous);
  }
  return OutboundIfaceGuard(std::move(owned), id);
}

std::optional<std::string> outbound_iface_binding() {
  BindingStack& s = stack();
  std::shared_lock lk(s.lock);
  if (s.entries.empty()) return std::nullopt;
  // Returns a copy, which stays valid once the lock is gone and the entry is erased.
  return s.entries.back().name;
}

bool needs_iface_binding(const IpAddr& ip) noexcept {
  if (ip.is_v4()) return ip.octets4()[0] != 127;
  if (auto v4 = ip.to_ipv4_mapped()) return v4->octets4()[0] != 127;
  return !ip.is_loopback();
}

std::expected<void, IoError> bind_socket_to_iface(int native_socket) {
  std::optional<std::string> name = outbound_iface_binding();
  if (!name) return {};
  // SO_BINDTODEVICE serves both families, so one option per socket.
  if (int err = platform::bind_to_device(native_socket, *name); err != 0)
    return std::unexpected(IoError::from_errno(err));
  return {};
}

OutboundIfaceGuard::OutboundIfaceGuard(OutboundIfaceGuard&& other) noexcept
    : name_(std::move(other.name_)), id_(other.id_), owns_(std::exchange(other.owns_, false)) {}

OutboundIfaceGuard& OutboundIfaceGuard::operator=(OutboundIfaceGuard&& other) noexcept {
  if (this != &other) {
    // Must come before name_ and id_ are overwritten, since release needs them to find the old
    // entry.
    release();
    name_ = std::move(other.name_);
    id_ = other.id_;
    owns_ = std::exchange(other.owns_, false);
  }
  return *this;
}

OutboundIfaceGuard::~OutboundIfaceGuard() { release(); }

void OutboundIfaceGuard::release() noexcept {
  // Clearing owns_ here makes a second call, or a call on a moved-from guard, a no-op.
  if (!std::exchange(owns_, false)) return;
  release_binding(name_, id_);
}

}  // namespace vesk::common
