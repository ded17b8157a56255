// The accept loop every TCP inbound listener runs: wait for a free
// connection slot (when limited), accept, back off after errors, and run each
// connection's handler in a task of its own.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "listener/inbound.hpp"

namespace vesk::listener {

// Selects the loop's log texts and target.
enum class AcceptLoopKind : std::uint8_t {
  Mixed,   // "Mixed listener '{}' ...", vesk_listener::mixed
  TProxy,  // "TProxy listener '{}' ...", vesk_listener::tproxy
};

// accept_loop runs until cancelled. It logs its start line at info (the
// local address, or the bind address when that cannot be read, and the
// limit), then for ever:
//  - with max_connections n > 0, takes one of n permits before accepting; a
//    loop that finds none free logs one saturation warning and, once a slot
//    frees, one debug recovery line. Clients meanwhile queue in the kernel's
//    backlog.
//  - a failed accept returns its permit at once, is logged (debug when
//    transient, error otherwise) and backs off (common::backoff_wait; the
//    delay returns to 10 ms after every success).
//  - an accepted connection gets an InboundContext (the permit moves into it)
//    and a task of its own on the loop's executor running `handler`; an
//    exception escaping the handler is logged and contained.
// The connection tasks are the loop's children: cancelling the loop cancels
// them, and the loop ends once they have ended.
boost::asio::awaitable<void> accept_loop(InboundListener listener, AcceptLoopKind kind, ConnectionHandler handler);

}  // namespace vesk::listener
