#include "listener/mixed.hpp"

#include <array>
#include <cstdint>
#include <string_view>

#include <boost/asio/use_awaitable.hpp>

#include "common/async/timeout.hpp"
#include "common/log.hpp"
#include "common/stream/asio_error.hpp"
#include "listener/http/http_proxy.hpp"
#include "listener/socks5/socks5_inbound.hpp"

namespace vesk::listener {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "vesk_listener::mixed";
constexpr std::uint8_t kSocks5Version = 0x05;

struct Peeked {
  std::size_t n = 0;
  boost::system::error_code ec;
};

// peek_first: at most one byte, left in the socket. Cancellation throws.
asio::awaitable<Peeked> peek_first(asio::ip::tcp::socket& socket, std::array<std::uint8_t, 1>& byte) {
  Peeked out;
  try {
    out.n = co_await socket.async_receive(asio::buffer(byte), asio::socket_base::message_peek, asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    out.ec = e.code();
  }
  co_return out;
}

}  // namespace

asio::awaitable<void> handle_mixed_connection(InboundContext ctx, MixedOptions options) {
  std::array<std::uint8_t, 1> first{};
  auto peek = common::with_timeout(options.detection_timeout, peek_first(ctx.stream, first));
  const auto peeked = co_await std::move(peek);
  if (!peeked) {
    VESK_DEBUG(kLogTarget, "Protocol detection timed out for {}", ctx.peer);
    co_return;
  }
  // The client closed before sending anything.
  if (peeked->ec == asio::error::eof || (!peeked->ec && peeked->n == 0)) co_return;
  if (peeked->ec) {
    VESK_DEBUG(kLogTarget, "Peek error: {}", common::io_error_from(peeked->ec).message());
    co_return;
  }
  if (first[0] == kSocks5Version) {
    auto socks = socks5::handle_socks5(std::move(ctx));
    co_await std::move(socks);
  } else {
    auto http = http::handle_http_proxy(std::move(ctx));
    co_await std::move(http);
  }
}

}  // namespace vesk::listener
