// OutboundRegistry, the name-to-outbound map of one configuration build, and
// DialerRegistryCell, the shared slot into which the running registry is
// published so that front-proxy dialers can find outbounds by name at dial
// time. Dialers keep only a weak link to the cell: a cell that nothing else
// holds any more (its configuration generation was dropped) is gone for
// them too.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/outbound/outbound.hpp"

namespace vesk::common {

struct RegistryNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Names are compared byte for byte; iteration order carries no meaning.
using OutboundRegistry = std::unordered_map<std::string, OutboundProxyPtr, RegistryNameHash, std::equal_to<>>;
using OutboundRegistryPtr = std::shared_ptr<const OutboundRegistry>;

class DialerRegistryCell {
 public:
  // publish stores `registry` as the one dials look names up in. Returns
  // false, leaving the cell as it was, when a registry was published before:
  // the cell is filled once.
  bool publish(OutboundRegistryPtr registry) {
    std::unique_lock lock(mutex_);
    if (registry_) return false;
    registry_ = std::move(registry);
    return true;
  }

  // store replaces what the cell holds (every routing swap stores its
  // registry) and returns the previous registry, for the caller to release
  // outside the lock.
  OutboundRegistryPtr store(OutboundRegistryPtr registry) {
    std::unique_lock lock(mutex_);
    registry_.swap(registry);
    return registry;
  }

  // find: the entry under `name`, or nullptr when nothing is published or
  // the name is unknown. The lock is held only while the handle is copied.
  OutboundProxyPtr find(std::string_view name) const {
    std::shared_lock lock(mutex_);
    if (!registry_) return nullptr;
    auto it = registry_->find(name);
    return it == registry_->end() ? nullptr : it->second;
  }

  bool is_published() const {
    std::shared_lock lock(mutex_);
    return registry_ != nullptr;
  }

 private:
  mutable std::shared_mutex mutex_;
  OutboundRegistryPtr registry_;
};

using DialerRegistryCellPtr = std::shared_ptr<DialerRegistryCell>;

}  // namespace vesk::common
