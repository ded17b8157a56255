// A connected pair of loopback TCP sockets.
#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vesk::test {

struct TcpPair {
  boost::asio::ip::tcp::socket client;
  boost::asio::ip::tcp::socket server;
};

// tcp_pair connects a client to a fresh listener on 127.0.0.1 and accepts it
// (blocking calls; the kernel completes the handshake from its backlog).
inline TcpPair tcp_pair(const boost::asio::any_io_executor& ex) {
  using boost::asio::ip::tcp;
  tcp::acceptor acceptor(ex, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ex);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  return {std::move(client), std::move(server)};
}

inline TcpPair tcp_pair(boost::asio::io_context& io) { return tcp_pair(io.get_executor()); }

}  // namespace vesk::test
