// The process-wide stack of outbound-interface bindings. While it is not
// empty, every socket we open towards a non-loopback address is pinned to the
// interface on top (the newest binding), so that our own traffic leaves
// through the physical link instead of looping back into the TUN device.
//
// Bindings are pushed by the TUN stack before it installs global routes and by
// start-up and reload when the TUN settings ask for interface detection. Each
// push returns a guard; destroying the guard removes exactly that entry, in
// any order. A binding affects only sockets created after it changed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.hpp"
#include "common/ip_addr.hpp"

namespace vesk::common {

class OutboundIfaceGuard;

// set_outbound_iface pushes a binding to the interface `name` (exactly as
// given) and makes it the active one. Errors: InvalidInput "outbound
// interface name is empty", InvalidInput "outbound interface name '{}'
// contains a NUL byte", NotFound "outbound interface '{}' does not exist".
// Logs the change at info (at debug when the same name takes over).
std::expected<OutboundIfaceGuard, IoError> set_outbound_iface(std::string_view name);

// outbound_iface_binding returns the active binding's interface name, or
// nothing while no binding is active.
std::optional<std::string> outbound_iface_binding();

// needs_iface_binding: false for 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104,
// which never leave the machine; true for every other address.
bool needs_iface_binding(const IpAddr& ip) noexcept;

// bind_socket_to_iface pins the socket `native_socket` (of either family) to
// the active binding's interface; without an active binding it succeeds and
// leaves the socket alone. The error is the OS's (EPERM without CAP_NET_RAW).
std::expected<void, IoError> bind_socket_to_iface(int native_socket);

// OutboundIfaceGuard: owns one entry of the binding stack. Move-only;
// destroying it (or calling release) removes its entry and logs when the
// active binding changed as a result.
class OutboundIfaceGuard {
 public:
  OutboundIfaceGuard(OutboundIfaceGuard&& other) noexcept;
  OutboundIfaceGuard& operator=(OutboundIfaceGuard&& other) noexcept;
  OutboundIfaceGuard(const OutboundIfaceGuard&) = delete;
  OutboundIfaceGuard& operator=(const OutboundIfaceGuard&) = delete;
  ~OutboundIfaceGuard();

  const std::string& name() const noexcept { return name_; }
  std::uint64_t id() const noexcept { return id_; }

  // release removes the entry now; later calls and the destructor do nothing.
  void release() noexcept;

 private:
  friend std::expected<OutboundIfaceGuard, IoError> set_outbound_iface(std::string_view name);
  OutboundIfaceGuard(std::string name, std::uint64_t id) : name_(std::move(name)), id_(id) {}

  std::string name_;
  std::uint64_t id_ = 0;
  bool owns_ = true;
};

}  // namespace vesk::common
