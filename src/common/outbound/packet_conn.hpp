// ProxyPacketConn: the packet connection a UDP dial yields, shared between
// the task that sends and the task that receives.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "common/ip_addr.hpp"
#include "common/proxy_error.hpp"

namespace vesk::common {

struct RecvFrom {
  std::size_t len = 0;  // bytes written into the caller's buffer
  SocketAddr source;
};

// One recv_from and one send_to may be in flight at the same time, from
// different tasks. Buffers are borrowed until the awaitable completes.
class ProxyPacketConn {
 public:
  virtual ~ProxyPacketConn() = default;

  // recv_from waits for one datagram and copies it into `buf`.
  virtual boost::asio::awaitable<std::expected<RecvFrom, ProxyError>> recv_from(
      boost::asio::mutable_buffer buf) = 0;
  // send_to sends one datagram to `target` and returns the bytes sent.
  virtual boost::asio::awaitable<std::expected<std::size_t, ProxyError>> send_to(
      boost::asio::const_buffer datagram, SocketAddr target) = 0;
  virtual std::expected<SocketAddr, ProxyError> local_addr() const = 0;
  // close releases what the connection runs in the background: a reader
  // task is aborted, a wrapped connection is closed too; otherwise success.
  virtual std::expected<void, ProxyError> close() = 0;
};

using ProxyPacketConnPtr = std::shared_ptr<ProxyPacketConn>;

}  // namespace vesk::common
