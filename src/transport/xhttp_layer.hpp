// XhttpLayer: the xhttp transport in its "stream-one" mode. Each connect runs
// an HTTP/2 client connection over the inner stream and opens one POST whose
// request body carries the upload and whose response body the download,
// optionally padding the request's Referer so that request sizes vary;
// returns an H2Stream whose response gate has a 15 s time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/stream/transport_layer.hpp"
#include "transport/h2_connection.hpp"

namespace vesk::transport {

inline constexpr std::size_t kXhttpMaxExtraHeaders = 64;
inline constexpr std::uint64_t kXhttpMaxPadding = 65536;
inline constexpr std::chrono::seconds kXhttpResponseTimeout{15};

struct XhttpSettings {
  // Length range (min, max) of the Referer padding; none: no padding.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> x_padding_bytes;
  // Request path, optionally with a query.
  std::string path;
  // Candidate authorities, one picked at random per connection.
  std::vector<std::string> hosts;
  // "http" or "https", written into the URI (TLS is a layer of its own).
  std::string scheme = "http";
  std::vector<std::pair<std::string, std::string>> extra_headers;
  // "stream-one" (any case), the only mode there is.
  std::string mode = "stream-one";
  // Leaves out the default "content-type: application/grpc".
  bool no_grpc_header = false;
};

// build_xhttp_request checks `s` (each failure a TransportError Config with
// its text, in this order: path, hosts, extra headers, mode, scheme,
// padding) and makes the request: POST "{scheme}://{authority}{path}" with
// the authority of a randomly picked host (a bare IPv6 address bracketed)
// and the path's part before any query ending in "/"; then the fields
// content-type (unless left out or given as an extra header), the extra
// headers in order (names in lower case, as HTTP/2 writes them), and the
// Referer padding "referer: {scheme}://{authority}{path}?x_padding=XX..."
// unless an extra header is a referer. Config "xhttp: invalid request
// config: {}" when the URI does not parse.
std::expected<H2RequestHead, common::TransportError> build_xhttp_request(const XhttpSettings& s);

class XhttpLayer final : public common::TransportLayer {
 public:
  explicit XhttpLayer(XhttpSettings settings);

  const XhttpSettings& settings() const noexcept { return settings_; }

  // connect: build_xhttp_request (checked at every connect), the HTTP/2
  // handshake, send readiness within 5 s, then the request with its body
  // left open. Errors: Config from build_xhttp_request; Xhttp "timed out
  // waiting for send readiness (open)"; the handshake's, readiness's and
  // request's failures through h2_error_to_transport with
  // TransportError::xhttp. A response head that has not come 15 s after the
  // request fails the waiting read with TimedOut "xhttp: response timeout".
  boost::asio::awaitable<std::expected<common::BoxedStream, common::TransportError>> connect(
      common::BoxedStream inner) const override;

 private:
  XhttpSettings settings_;
};

}  // namespace vesk::transport
