/*
 * Logs the spent-notifier warning outside the template, so the template's header needs no logging
 * include.
 */
#include "listener/ready_notifier.hpp"

#include "common/log.hpp"

namespace vesk::listener::detail {

void warn_ready_on_spent() {
  VESK_WARN("vesk_listener::ready", "ReadyNotifier::ready called but tx was already None");
}

}  // namespace vesk::listener::detail
