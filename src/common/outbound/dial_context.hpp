// DialContext: the values that travel with one dial through every nested
// dial and resolve it causes: the deadline of the outermost dial, the number
// of front-proxy dials it is nested in, and whether it runs inside a
// host-resolver lookup. Passed by reference down a dial; each change is made
// by a scoped guard that restores the previous value when the scope ends
// (normally, by an exception, or by cancellation unwinding the coroutine).
// A sub-dial that runs concurrently with its parent (a spawned task) gets a
// copy, so neither sees the other's changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace vesk::common {

class DialContext {
 public:
  using Clock = std::chrono::steady_clock;

  // Restores one field of a DialContext when it goes out of scope. The
  // context must outlive the guard.
  template <class T>
  class [[nodiscard]] Scope {
   public:
    Scope(T& slot, T value) : slot_(slot), saved_(std::exchange(slot, std::move(value))) {}
    ~Scope() { slot_ = std::move(saved_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    T& slot_;
    T saved_;
  };

  // current_dial_deadline: the deadline of the enclosing dial scope, or none
  // outside any dial.
  std::optional<Clock::time_point> current_dial_deadline() const noexcept { return deadline_; }
  // front_proxy_hops: how many front-proxy dials enclose this one (0 outside).
  std::uint32_t front_proxy_hops() const noexcept { return hops_; }
  // in_host_resolver: true while a host-resolver lookup started by a dialer
  // is being awaited.
  bool in_host_resolver() const noexcept { return in_resolver_; }

  // enter_dial_scope sets the deadline for the guard's lifetime.
  Scope<std::optional<Clock::time_point>> enter_dial_scope(Clock::time_point deadline) {
    return {deadline_, deadline};
  }
  // enter_front_proxy_hop raises the hop count by one for the guard's lifetime.
  Scope<std::uint32_t> enter_front_proxy_hop() { return {hops_, hops_ + 1}; }
  // enter_host_resolver sets the in-resolver flag for the guard's lifetime.
  Scope<bool> enter_host_resolver() { return {in_resolver_, true}; }

  // fork: the copy a concurrently run sub-dial takes.
  DialContext fork() const { return *this; }

 private:
  std::optional<Clock::time_point> deadline_;
  std::uint32_t hops_ = 0;
  bool in_resolver_ = false;
};

}  // namespace vesk::common
