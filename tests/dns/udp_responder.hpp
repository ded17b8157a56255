// A DNS-over-UDP responder on 127.0.0.1 for exchange and lookup tests. For
// each decoded query a handler returns the datagrams to send and where to, so
// that a query can be held and answered when a later one arrives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dns/message.hpp"

namespace vesk::dns::fake {

class UdpResponder {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Endpoint = boost::asio::ip::udp::endpoint;
  struct Outgoing {
    Bytes datagram;
    Endpoint to;
  };
  using Handler = std::function<std::vector<Outgoing>(const Message&, const Endpoint& from)>;
  // Reply: the datagrams for the query's sender, in order.
  using Reply = std::function<std::vector<Bytes>(const Message&)>;

  UdpResponder(boost::asio::io_context& io, Handler handler)
      : sock_(std::make_shared<Socket>(io, Endpoint(boost::asio::ip::address_v4::loopback(), 0))) {
    boost::asio::co_spawn(io, loop(sock_, std::move(handler)), boost::asio::detached);
  }
  UdpResponder(boost::asio::io_context& io, Reply reply)
      : UdpResponder(io, Handler([reply = std::move(reply)](const Message& q, const Endpoint& from) {
          std::vector<Outgoing> out;
          for (Bytes& d : reply(q)) out.push_back({std::move(d), from});
          return out;
        })) {}
  // The loop may be running on another thread: the socket is closed there,
  // and the loop keeps it alive until it has seen the close.
  ~UdpResponder() {
    boost::asio::post(sock_->get_executor(), [sock = sock_] {
      boost::system::error_code ec;
      sock->close(ec);
    });
  }
  std::uint16_t port() const { return port_; }

 private:
  using Socket = boost::asio::ip::udp::socket;

  static boost::asio::awaitable<void> loop(std::shared_ptr<Socket> sock, Handler handler) {
    namespace asio = boost::asio;
    Bytes buf(4096);
    for (;;) {
      Endpoint from;
      boost::system::error_code ec;
      const std::size_t n =
          co_await sock->async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto q = decode_message(std::span(buf.data(), n));
      if (!q) continue;
      for (const Outgoing& o : handler(*q, from))
        co_await sock->async_send_to(asio::buffer(o.datagram), o.to, asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  std::shared_ptr<Socket> sock_;
  std::uint16_t port_ = sock_->local_endpoint().port();
};

}  // namespace vesk::dns::fake
