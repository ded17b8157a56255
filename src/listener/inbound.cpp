/*
 * Wraps a Boost.Asio TCP acceptor behind the Acceptor interface and starts a connection's Metadata
 * from its InboundContext. The wrapper class is local to this file and is reached through
 * make_tcp_acceptor. Socket errors come back as values while cancellation travels as an exception,
 * so an accept loop can tell a failed accept from being stopped.
 */
#include "listener/inbound.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/ip_addr_asio.hpp"
#include "common/stream/asio_error.hpp"

namespace vesk::listener {
namespace {

namespace asio = boost::asio;

class TcpAcceptor final : public Acceptor {
 public:
  explicit TcpAcceptor(asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}

  std::optional<common::SocketAddr> local_address() const override {
    boost::system::error_code ec;
    const asio::ip::tcp::endpoint local = acceptor_.local_endpoint(ec);
    if (ec) return std::nullopt;
    return common::from_asio_endpoint(local);
  }

  asio::awaitable<std::expected<AcceptedConnection, common::IoError>> accept() override {
    boost::system::error_code ec;
    asio::ip::tcp::endpoint peer;
    // redirect_error puts a failure into ec instead of throwing, so socket and peer are meaningful
    // only when ec is clear.
    asio::ip::tcp::socket socket =
        co_await acceptor_.async_accept(peer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Must run before the conversion below, or a cancelled accept would look like an ordinary
      // IoError.
      common::throw_if_cancelled(ec);
      co_return std::unexpected(common::io_error_from(ec));
    }
    co_return AcceptedConnection{std::move(socket), common::from_asio_endpoint(peer)};
  }

 private:
  asio::ip::tcp::acceptor acceptor_;
};

}  // namespace

AcceptorPtr make_tcp_acceptor(asio::ip::tcp::acceptor acceptor) {
  return std::make_unique<TcpAcceptor>(std::move(acceptor));
}

common::Metadata connection_metadata(const InboundContext& ctx, common::InboundType type) {
  common::Metadata m;
  m.network = common::Network::Tcp;
  m.type = type;
  m.sourceIP = ctx.peer.ip;
  m.sourcePort = ctx.peer.port;
  m.inboundName = common::ShortText(ctx.name);
  m.inboundPort = ctx.inbound_port;
  return m;
}

}  // namespace vesk::listener
