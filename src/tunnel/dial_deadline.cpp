/*
 * Picks the time limit for a dial and words the error for one that ran out of it; nothing here
 * waits or cancels.
 */
#include "tunnel/dial_deadline.hpp"

#include <fmt/format.h>

#include "common/io_error.hpp"

namespace vesk::tunnel {

common::DialContext::Clock::time_point dial_deadline_for(const common::DialContext& ctx) {
  // An enclosing deadline 2 s away leaves a nested dial those 2 s, not a fresh 5.
  if (auto deadline = ctx.current_dial_deadline()) return *deadline;
  return common::DialContext::Clock::now() + kDialDeadline;
}

common::ProxyError dial_deadline_error(std::string_view outbound_name) {
  return common::ProxyError::io(common::IoError(
      common::IoErrorKind::TimedOut,
      fmt::format("dial via {} exceeded the {}s deadline", outbound_name, kDialDeadline.count())));
}

}  // namespace vesk::tunnel
