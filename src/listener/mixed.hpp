// The mixed port: every listener entry of kind mixed, http or socks5 tells
// a SOCKS5 client from an HTTP one by the first byte and hands the
// connection, that byte still to be read, to that protocol's handler.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "listener/inbound.hpp"

namespace vesk::listener {

// The first byte must arrive within this long.
inline constexpr std::chrono::seconds kProtocolDetectionTimeout{15};

struct MixedOptions {
  std::chrono::steady_clock::duration detection_timeout = kProtocolDetectionTimeout;
};

// handle_mixed_connection reads the first byte and puts it back in front of
// the stream (common::PrefixedStream): 0x05 goes to socks5::handle_socks5,
// anything else to http::handle_http_proxy. Nothing is written before that:
// a client that sends nothing within the detection time-out is closed with
// the debug line "Protocol detection timed out for {}", a failed read with
// "Peek error: {}", and one that closed is closed silently (target
// vesk_listener::mixed).
boost::asio::awaitable<void> handle_mixed_connection(InboundContext ctx, MixedOptions options = {});

}  // namespace vesk::listener
