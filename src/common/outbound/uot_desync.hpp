// The guard that stops a UDP-over-TCP connection once its framing is broken.
#pragma once

#include <atomic>
#include <expected>

#include "common/proxy_error.hpp"

namespace vesk::common {

// check_uot_desync: success while `desynced` is clear; once set (a frame
// write stopped part-way, never cleared) ProxyError::proxy
// "udp-over-tcp: connection desynced by an earlier incomplete frame". Every
// send and receive of a UDP-over-TCP connection calls it first, so a cut
// frame fails the connection instead of misreading the stream.
std::expected<void, ProxyError> check_uot_desync(const std::atomic<bool>& desynced);

}  // namespace vesk::common
