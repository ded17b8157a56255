// DatagramSocket: a socket that datagram transports (KCP) drive directly,
// one datagram per call. The dialer hands out a plain connected UDP socket;
// a front-proxy dialer hands out one that tunnels through its proxy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "common/io_error.hpp"

namespace vesk::common {

// One send and one recv may be in flight at the same time. Buffers are
// borrowed until the awaitable completes. Cancellation throws
// boost::system::system_error (operation_aborted) and consumes nothing.
class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;

  // send sends `datagram` as one datagram and returns the count sent.
  virtual boost::asio::awaitable<std::expected<std::size_t, IoError>> send(
      boost::asio::const_buffer datagram) = 0;
  // recv waits for one datagram and copies it into `buf` (truncated to fit);
  // returns the count copied.
  virtual boost::asio::awaitable<std::expected<std::size_t, IoError>> recv(
      boost::asio::mutable_buffer buf) = 0;
  // tune applies a buffer size (bytes, for both directions) and a DSCP value;
  // 0 leaves the respective setting alone. Best effort: failures are ignored.
  virtual void tune(std::size_t buffer_size, std::uint32_t dscp) = 0;
};

using DatagramSocketPtr = std::unique_ptr<DatagramSocket>;

}  // namespace vesk::common
