// LogBroadcast: the channel that carries every log event to the control API's
// log stream, as LogRecord values. It holds the last 128 records; a receiver
// that falls further behind loses the oldest and is told how many (Lagged).
// Safe for any number of concurrent senders (every thread that logs) and
// receivers (API clients, which await recv()).
#pragma once

#include <cstddef>

#include "common/async/broadcast.hpp"
#include "common/log/record.hpp"

namespace vesk::common::log {

inline constexpr std::size_t kLogBroadcastCapacity = 128;

// The sending end; receivers subscribe through it. Copies are further senders.
using LogBroadcast = broadcast::Sender<LogRecord>;
using LogReceiver = broadcast::Receiver<LogRecord>;

// make_log_broadcast creates the channel and drops its first receiver at once,
// so that records are built only once someone subscribes.
LogBroadcast make_log_broadcast(std::size_t capacity = kLogBroadcastCapacity);

}  // namespace vesk::common::log
