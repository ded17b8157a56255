#include "listener/sniffer.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/async/timeout.hpp"
#include "common/ip_addr.hpp"
#include "common/log.hpp"
#include "common/log/escape.hpp"
#include "listener/sniff_http.hpp"
#include "listener/tls_sni.hpp"

#include "common/asio_frame_warning.hpp"

namespace vesk::listener {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "vesk_listener::sniffer";
// The wait before peeking again at a TLS record that is still arriving.
constexpr std::chrono::milliseconds kTlsRetryInitial{5};
constexpr std::chrono::milliseconds kTlsRetryMax{50};

// Peeks until the bytes decide, then analyses them once, with the bytes the
// caller already read in front. Nothing on a peek error or end of stream.
asio::awaitable<std::optional<std::string>> peek_name(SniffProtocol protocol, asio::ip::tcp::socket& socket,
                                                      std::span<const std::uint8_t> already_read) {
  std::array<std::uint8_t, kSniffPeekBytes> buf;
  const std::size_t kept = std::min(already_read.size(), buf.size());
  std::copy_n(already_read.begin(), kept, buf.begin());
  const auto decided = [protocol](std::span<const std::uint8_t> bytes) {
    return protocol == SniffProtocol::Http || !tls_record_pending(bytes);
  };
  const auto analyse = [protocol](std::span<const std::uint8_t> bytes) {
    return protocol == SniffProtocol::Http ? sniff_http_host(bytes) : extract_tls_server_name(bytes);
  };
  if (kept > 0 && decided({buf.data(), kept})) co_return analyse({buf.data(), kept});

  std::chrono::milliseconds retry = kTlsRetryInitial;
  for (;;) {
    std::size_t n = 0;
    try {
      // A peek with nothing queued waits for readability and peeks again.
      n = co_await socket.async_receive(asio::buffer(buf.data() + kept, buf.size() - kept),
                                        asio::socket_base::message_peek, asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      co_return std::nullopt;
    }
    if (n == 0) co_return std::nullopt;
    const std::span<const std::uint8_t> bytes(buf.data(), kept + n);
    if (decided(bytes)) co_return analyse(bytes);
    asio::steady_timer timer(co_await asio::this_coro::executor, retry);
    co_await timer.async_wait(asio::use_awaitable);
    retry = std::min(retry * 2, kTlsRetryMax);
  }
}

}  // namespace

asio::awaitable<void> sniff_connection(const SnifferMatcher& matcher, asio::ip::tcp::socket& socket,
                                       common::Metadata& metadata, std::span<const std::uint8_t> already_read) {
  const common::SnifferConfig& settings = matcher.settings;
  if (!settings.enable) co_return;
  const std::string_view host = metadata.host.view();
  if (settings.parse_pure_ip && !host.empty() && !common::parse_ip_host(host) && !is_forced_domain(matcher, host))
    co_return;
  const std::optional<SniffProtocol> protocol = protocol_for_port(matcher, metadata.destinationPort);
  if (!protocol) co_return;

  auto peek = peek_name(*protocol, socket, already_read);
  auto name = co_await common::with_timeout(settings.timeout, std::move(peek));
  if (name && *name) apply_sniffed_host(matcher, **name, metadata);
}

void apply_sniffed_host(const SnifferMatcher& matcher, std::string_view name, common::Metadata& metadata) {
  if (!matcher.settings.enable || is_skipped_domain(matcher, name)) return;
  VESK_DEBUG(kTarget, "sniffer: {} → {}", common::log::escape_for_log(fmt_sniff_metadata(metadata)),
             common::log::escape_for_log(name));
  metadata.sniffHost = name;
  if (matcher.settings.override_destination) metadata.host = name;
}

void sniff_http_request_host(const SnifferMatcher& matcher, std::span<const std::uint8_t> head,
                             common::Metadata& metadata) {
  if (auto host = sniff_http_host(head)) apply_sniffed_host(matcher, *host, metadata);
}

}  // namespace vesk::listener
