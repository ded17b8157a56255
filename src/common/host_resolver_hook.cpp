/*
 * Holds one shared hook in a function-local static; readers copy the pointer under a shared lock,
 * so a replaced hook lives on until its last user lets go.
 */
#include "common/host_resolver_hook.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace vesk::common {
namespace {

struct HookSlot {
  std::shared_mutex lock;
  HostResolverHookPtr hook;
};

HookSlot& slot() {
  static HookSlot s;
  return s;
}

}  // namespace

void set_host_resolver(HostResolverHookPtr hook) {
  HookSlot& s = slot();
  // A hook destructor that called host_resolver() would deadlock under the lock.
  HostResolverHookPtr previous;
  {
    std::unique_lock lk(s.lock);
    previous = std::exchange(s.hook, std::move(hook));
  }
  // The previous hook is dropped here, outside the lock.
}

void clear_host_resolver() { set_host_resolver(nullptr); }

HostResolverHookPtr host_resolver() {
  HookSlot& s = slot();
  std::shared_lock lk(s.lock);
  return s.hook;
}

}  // namespace vesk::common
