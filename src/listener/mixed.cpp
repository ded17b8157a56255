#include "listener/mixed.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "common/async/timeout.hpp"
#include "common/log.hpp"
#include "common/io_error.hpp"
#include "common/stream/prefixed_stream.hpp"
#include "listener/http/http_proxy.hpp"
#include "listener/socks5/socks5_inbound.hpp"

namespace vesk::listener {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "vesk_listener::mixed";
constexpr std::uint8_t kSocks5Version = 0x05;

// One byte decides; the chosen handler reads the rest as if nothing had
// been read.
constexpr std::size_t kDetectionRead = 1;

}  // namespace

asio::awaitable<void> handle_mixed_connection(InboundContext ctx, MixedOptions options) {
  std::array<std::uint8_t, kDetectionRead> first{};
  std::expected<std::expected<std::size_t, common::Elapsed>, common::IoError> got;
  try {
    auto read = common::with_timeout(options.detection_timeout, ctx.stream->read(asio::buffer(first)));
    got = co_await std::move(read);
  } catch (const common::IoError& e) {
    got = std::unexpected(e);
  }
  if (!got) {
    VESK_DEBUG(kLogTarget, "Peek error: {}", got.error().message());
    co_return;
  }
  if (!*got) {
    VESK_DEBUG(kLogTarget, "Protocol detection timed out for {}", ctx.peer);
    co_return;
  }
  // The client closed before sending anything.
  if (**got == 0) co_return;
  // The chosen handler reads the connection from its first byte.
  ctx.stream = common::PrefixedStream::with_prefix(std::span(first).first(**got), std::move(ctx.stream));
  if (first[0] == kSocks5Version) {
    auto socks = socks5::handle_socks5(std::move(ctx));
    co_await std::move(socks);
  } else {
    auto http = http::handle_http_proxy(std::move(ctx));
    co_await std::move(http);
  }
}

}  // namespace vesk::listener
