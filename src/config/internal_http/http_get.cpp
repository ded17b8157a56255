/*
 * Drives a download from URL to body. http_get parses the URL and loops over fetch_hop, which
 * dials directly or through the proxy, wraps the stream in TLS for https, writes the request,
 * reads to the end of the stream and lets parse_http_response judge the bytes. A hop yields either
 * the body, which ends the loop, or the next URL. Failures travel between the helpers as plain
 * strings and become a ContextError in http_get. Dial, handshake and read have separate time
 * limits that start afresh on each hop, so no single deadline covers a whole call.
 */
#include "config/internal_http/http_get.hpp"

#include <algorithm>
#include <variant>
#include <utility>

#include <fmt/format.h>

#include "common/async/timeout.hpp"
#include "common/io_error.hpp"
#include "common/ip_addr.hpp"
#include "common/metadata.hpp"
#include "common/socket_protect.hpp"
#include "common/stream/tcp_stream.hpp"
#include "config/internal_http/http_response.hpp"
#include "config/internal_http/web_url.hpp"
#include "transport/tls_config.hpp"
#include "transport/tls_layer.hpp"

#include "common/asio_frame_warning.hpp"

namespace vesk::config {

namespace {

using common::ContextError;
using Clock = std::chrono::steady_clock;

ContextError http_get_fail(std::string text) { return ContextError(std::move(text)); }

// "[::1]" becomes "::1"; names and IPv4 literals pass unchanged. The URL's host keeps its brackets
// for messages and the Host header, while the TCP connect and the TLS server name get the bare
// form.
std::string strip_brackets(std::string_view host) {
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  return std::string(host);
}

// download_metadata: the record a download-proxy dial carries. A bracketed
// IP literal becomes the destination address; any other host (a bare IPv4
// literal too) travels as a name. The probe-origin mark keeps the download
// out of the use counts of groups on the way.
common::Metadata download_metadata(const std::string& host, std::uint16_t port) {
  common::Metadata m = common::default_metadata();
  m.network = common::Network::Tcp;
  m.destinationPort = port;
  m.probe_origin = true;
  if (host.starts_with('[')) {
    // A bracketed host that does not parse falls through and travels as a name, brackets included.
    if (const auto ip = common::parse_ip_host(host)) {
      m.destinationIP = *ip;
      return m;
    }
  }
  m.host = host;
  return m;
}

boost::asio::awaitable<std::expected<common::BoxedStream, std::string>> dial_direct(std::string host,
                                                                                   std::uint16_t port) {
  common::DialContext ctx;
  // Uses the same limit as with_timeout below. It is held in a local so that it lasts until the
  // dial has returned.
  auto scope = ctx.enter_dial_scope(Clock::now() + kConnectTimeout);
  auto connected = co_await common::with_timeout(kConnectTimeout, common::connect_tcp_host(ctx, strip_brackets(host), port));
  // Two layers of result: the outer one is empty when the time ran out, the inner one holds the
  // stream or the connect error. The outer must be tested before it is dereferenced.
  if (!connected)
    co_return std::unexpected(
        fmt::format("connect to {}:{} timed out after {}", host, port, format_duration(kConnectTimeout)));
  if (!*connected) co_return std::unexpected(fmt::format("connect to {}:{}: {}", host, port, connected->error().message()));
  co_return std::make_unique<common::TcpStream>(std::move(**connected));
}

boost::asio::awaitable<std::expected<common::BoxedStream, std::string>> dial_proxy(common::OutboundProxyPtr proxy,
                                                                                  std::string host,
                                                                                  std::uint16_t port) {
  // Lives in this coroutine's frame, so it outlasts the awaited dial_tcp that is given it.
  const common::Metadata metadata = download_metadata(host, port);
  common::DialContext ctx;
  auto scope = ctx.enter_dial_scope(Clock::now() + kProxyDialTimeout);
  auto dialled = co_await common::with_timeout(kProxyDialTimeout, proxy->dial_tcp(metadata, ctx));
  if (!dialled)
    co_return std::unexpected(fmt::format("dial via proxy '{}' timed out after {}", proxy->name(),
                                          format_duration(kProxyDialTimeout)));
  if (!*dialled) co_return std::unexpected(fmt::format("dial via proxy '{}': {}", proxy->name(), dialled->error()));
  co_return common::BoxedStream(std::move(**dialled));
}

boost::asio::awaitable<std::expected<common::BoxedStream, std::string>> tls_connect(
    common::BoxedStream stream, std::string host, std::vector<std::string> additional_roots) {
  transport::TlsConfig config(strip_brackets(host));
  config.additional_roots = std::move(additional_roots);
  auto layer = transport::build_tls_layer(config);
  // Building the layer fails before any handshake byte is sent; stream is then destroyed with this
  // coroutine, which gives up the connection.
  if (!layer) co_return std::unexpected(fmt::format("invalid TLS server name '{}': {}", host, layer.error().display()));
  auto connected = co_await common::with_timeout(kTlsHandshakeTimeout, (*layer)->connect(std::move(stream)));
  if (!connected)
    co_return std::unexpected(
        fmt::format("TLS handshake to {} timed out after {}", host, format_duration(kTlsHandshakeTimeout)));
  if (!*connected) co_return std::unexpected(fmt::format("TLS handshake to {}: {}", host, connected->error().display()));
  co_return std::move(**connected);
}

// A write may take only part of the text, so the loop drops the n bytes accepted and offers the
// rest. The text is borrowed and must outlive the await; fetch_hop keeps the request string in its
// own frame for that.
boost::asio::awaitable<std::expected<void, std::string>> write_request(common::ProxyStream& stream,
                                                                       std::string_view text) {
  try {
    while (!text.empty()) {
      const std::size_t n = co_await stream.write(boost::asio::buffer(text.data(), text.size()));
      // Without this a stream that accepts nothing would keep the loop spinning. The throw lands
      // in the catch below and becomes an ordinary error text.
      if (n == 0) throw common::IoError(common::IoErrorKind::WriteZero, "failed to write whole buffer");
      text.remove_prefix(n);
    }
    co_await stream.flush();
  } catch (const common::IoError& e) {
    co_return std::unexpected(e.message());
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

// Picks the largest unit that divides the duration exactly: 90 s gives "90s", 1500 ms gives
// "1500ms" and not "1s". Anything finer than a microsecond is cut off.
std::string format_duration(Clock::duration d) {
  using namespace std::chrono;
  if (d % seconds(1) == Clock::duration::zero()) return fmt::format("{}s", duration_cast<seconds>(d).count());
  if (d % milliseconds(1) == Clock::duration::zero())
    return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
  return fmt::format("{}µs", duration_cast<microseconds>(d).count());
}

boost::asio::awaitable<std::expected<void, std::string>> read_body_capped(common::ProxyStream& stream,
                                                                          ByteBuffer& buffer, std::uint64_t limit,
                                                                          std::uint64_t cap) {
  // Never more than what the limit lets the last read keep.
  const auto ceiling = static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX - kReadStep) + kReadStep);
  // On a new buffer 64 KiB is under kReservationFloor, so a small response stays on the heap. With
  // a large ceiling the doubling runs 64 KiB, 128 KiB and so on to 1 MiB on the heap, and the step
  // to 2 MiB moves into the reservation.
  buffer.reserve(kInitialResponseCapacity, ceiling);
  try {
    for (;;) {
      if (buffer.tail().size() < kReadStep) {
        // With 65,536 bytes of capacity and 50,000 held, 15,536 are left, less than one step, so
        // wanted is max(131,072, 66,384) = 131,072. The clamp to ceiling still leaves a full step
        // for first() below, since held bytes never pass limit and ceiling is limit + kReadStep
        // for any limit up to SIZE_MAX - kReadStep.
        const std::size_t wanted = std::max(buffer.capacity() * 2, buffer.size() + kReadStep);
        buffer.reserve(std::min(wanted, ceiling), ceiling);
      }
      buffer.prefault(kReadStep);
      auto room = buffer.tail().first(kReadStep);
      const std::size_t n = co_await stream.read(boost::asio::buffer(room.data(), room.size()));
      // Zero bytes mean the end of the stream, the one way this loop succeeds. Whether the
      // response is complete is left to the parser.
      if (n == 0) co_return std::expected<void, std::string>{};
      // Checked before commit, so the excess is never counted as held. Exactly limit bytes still
      // pass.
      if (buffer.size() + n > limit) co_return std::unexpected(body_cap_error(cap));
      buffer.commit(n);
    }
  } catch (const common::IoError& e) {
    co_return std::unexpected(e.message());
  }
}

namespace {

// HopResult: the body of a final response, or the next URL of a redirect.
using HopResult = std::expected<std::variant<ByteBuffer, WebUrl>, std::string>;

// fetch_hop sends one GET for `url` on a new connection and judges the response.
boost::asio::awaitable<HopResult> fetch_hop(const WebUrl& url, const std::vector<HttpHeader>& headers,
                                            const common::OutboundProxyPtr& download_proxy,
                                            const HttpGetOptions& options) {
  if (!url.is_special())
    co_return std::unexpected(fmt::format("unsupported URL scheme '{}': {}", url.scheme(), url.redacted()));
  const bool tls = url.scheme() == "https";
  const std::string host = url.host();
  const std::uint16_t port = url.port_or_default();
  std::string target = url.path();
  if (url.query()) target += "?" + *url.query();

  std::expected<common::BoxedStream, std::string> stream;
  if (download_proxy)
    stream = co_await dial_proxy(download_proxy, host, port);
  else
    stream = co_await dial_direct(host, port);
  if (!stream) co_return std::unexpected(std::move(stream.error()));

  // Built after the dial, so a bad header is reported only once the connection is up, but before
  // any TLS or request byte is sent.
  const auto request = build_get_request(target, host_header_value(host, port, tls), headers);
  if (!request) co_return std::unexpected(request.error());

  if (tls) {
    // The plain stream is moved into the TLS layer and the result takes its place, so the code
    // below is the same for both schemes.
    stream = co_await tls_connect(std::move(*stream), host, options.additional_roots);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
  }

  if (auto written = co_await write_request(**stream, *request); !written)
    co_return std::unexpected(std::move(written.error()));

  ByteBuffer response;
  // The raw limit bounds the bytes as received, before chunked decoding; kBodyCap is the number
  // shown in the error and the cap the parser applies to the decoded body.
  auto read = co_await common::with_timeout(
      options.read_timeout, read_body_capped(**stream, response, raw_response_limit(kBodyCap), kBodyCap));
  if (!read) co_return std::unexpected(fmt::format("response read timed out after {}", format_duration(options.read_timeout)));
  if (!*read) co_return std::unexpected(std::move(read->error()));
  // The response is complete, so the connection is let go before parsing.
  stream->reset();

  // The span is writable because chunked decoding rewrites the body in place. A BodyRange is an
  // offset and length into these same bytes, so the response must stay alive and unmoved until
  // keep_range has used it.
  auto outcome = parse_http_response(response.span(), kBodyCap);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (const auto* body = std::get_if<BodyRange>(&*outcome)) {
    response.keep_range(body->offset, body->length);
    co_return std::move(response);
  }
  const std::string& location = std::get<Redirect>(*outcome).location;
  // The current URL is the base, so a relative Location such as "/new" can be resolved against it.
  auto next = WebUrl::parse(location, &url);
  if (!next)
    co_return std::unexpected(fmt::format("bad redirect Location '{}': {}", redact_url_text(location), next.error()));
  co_return std::move(*next);
}

}  // namespace

boost::asio::awaitable<std::expected<ByteBuffer, ContextError>> http_get(std::string url,
                                                                        std::vector<HttpHeader> headers,
                                                                        common::OutboundProxyPtr download_proxy,
                                                                        HttpGetOptions options) {
  auto first = WebUrl::parse(url);
  if (!first) co_return std::unexpected(http_get_fail(fmt::format("invalid URL '{}': {}", redact_url_text(url), first.error())));
  WebUrl current = std::move(*first);
  // Hop 0 is the URL as given, so kMaxRedirects = 5 allows six requests; a redirect in the sixth
  // answer leads to the error after the loop.
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    auto result = co_await fetch_hop(current, headers, download_proxy, options);
    if (!result) co_return std::unexpected(http_get_fail(std::move(result.error())));
    if (auto* body = std::get_if<ByteBuffer>(&*result)) co_return std::move(*body);
    auto& next = std::get<WebUrl>(*result);
    // Credentials stay with the origin they were given for, for good.
    if (!same_origin(current, next)) std::erase_if(headers, [](const HttpHeader& h) {
      return is_cross_origin_sensitive_header(h.first);
    });
    // Only after the origin check, which still needs the old URL.
    current = std::move(next);
  }
  co_return std::unexpected(http_get_fail(fmt::format("too many redirects (> {}) starting from {}", kMaxRedirects,
                                             redact_url_text(url))));
}

}  // namespace vesk::config
