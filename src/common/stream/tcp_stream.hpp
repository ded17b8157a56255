// TcpStream: the stream over a connected TCP socket, the bottom of every
// outbound chain and the client side of every inbound connection. It is a
// TunnelStream (holding nothing outside its read path) so that a direct dial
// hands the socket itself to the relay.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "common/outbound/tunnel_stream.hpp"

namespace vesk::common {

class TcpStream final : public TunnelStream {
 public:
  // Puts the socket into non-blocking mode (operations try it first) and
  // switches off Nagle's algorithm (TCP_NODELAY; a failure is ignored): the
  // one policy for every accepted and dialled connection, whose writes are
  // relayed chunks and handshake messages that must not wait for an ACK.
  explicit TcpStream(boost::asio::ip::tcp::socket socket);

  // read returns 0 when the peer closed its write direction; a reset or any
  // other socket failure throws IoError carrying the OS code.
  boost::asio::awaitable<std::size_t> read(boost::asio::mutable_buffer buf) override;
  boost::asio::awaitable<std::size_t> write(boost::asio::const_buffer buf) override;
  // flush has nothing to do: the kernel sends what write accepted.
  boost::asio::awaitable<void> flush() override;
  // shutdown sends FIN (shutdown of the send direction).
  boost::asio::awaitable<void> shutdown() override;
  // write_vectored gathers from every buffer in one send.
  boost::asio::awaitable<std::size_t> write_vectored(
      std::span<const boost::asio::const_buffer> bufs) override;
  bool is_write_vectored() const override { return true; }

  // Synchronous calls on it answer would_block instead of waiting.
  boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
  bool read_eof_ = false;
};

}  // namespace vesk::common
