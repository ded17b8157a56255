#include "common/socket_protect.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "common/ip_addr_asio.hpp"
#include "common/outbound_iface.hpp"
#include "common/stream/asio_error.hpp"

namespace vesk::common {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

}  // namespace

std::expected<udp::socket, IoError> protect_socket(const asio::any_io_executor& executor,
                                                   const SocketAddr& local) {
  udp::endpoint endpoint = to_asio_endpoint<udp>(local);
  udp::socket socket(executor);
  boost::system::error_code ec;
  // The socket object closes itself on every early return.
  socket.open(endpoint.protocol(), ec);
  if (ec) return std::unexpected(io_error_from(ec));
  if (needs_iface_binding(local.ip)) {
    if (auto pinned = bind_socket_to_iface(socket.native_handle()); !pinned)
      return std::unexpected(pinned.error());
  }
  socket.bind(endpoint, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return std::unexpected(io_error_from(ec));
  return socket;
}

asio::awaitable<std::expected<tcp::socket, IoError>> connect_protected_tcp(SocketAddr destination) {
  tcp::endpoint endpoint = to_asio_endpoint<tcp>(destination);
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  if (needs_iface_binding(destination.ip)) {
    socket.open(endpoint.protocol(), ec);
    if (ec) co_return std::unexpected(io_error_from(ec));
    // With no binding active this leaves the socket as it is, which is the
    // ordinary connect.
    if (auto pinned = bind_socket_to_iface(socket.native_handle()); !pinned)
      co_return std::unexpected(pinned.error());
  }
  // The connect is non-blocking; an in-progress connect is waited for here.
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(io_error_from(ec));
  co_return socket;
}

}  // namespace vesk::common
