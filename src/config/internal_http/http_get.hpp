// http_get: the one HTTP/1.1 GET behind every download the program makes
// for itself (rule and proxy providers, subscriptions, geodata). One call
// follows up to 5 redirects, each hop on a fresh connection (plain or TLS,
// direct or through a download proxy), and reads each response to the
// server's close. No reuse, no compression, no cookies, no cache, no retry.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/context_error.hpp"
#include "common/outbound/outbound.hpp"
#include "common/stream/proxy_stream.hpp"
#include "config/internal_http/byte_buffer.hpp"
#include "config/internal_http/http_request.hpp"

namespace vesk::config {

inline constexpr int kMaxRedirects = 5;
inline constexpr std::chrono::seconds kProxyDialTimeout{15};
inline constexpr std::chrono::seconds kConnectTimeout{15};
inline constexpr std::chrono::seconds kTlsHandshakeTimeout{15};
inline constexpr std::chrono::seconds kResponseReadTimeout{60};
inline constexpr std::size_t kReadStep = 16'384;
inline constexpr std::size_t kInitialResponseCapacity = 65'536;

struct HttpGetOptions {
  // One deadline for reading the whole response of a hop.
  std::chrono::steady_clock::duration read_timeout = kResponseReadTimeout;
  // Extra trust anchors (DER) for the TLS hops; empty in production, where
  // the server name is the only TLS setting. Tests trust their own CA here.
  std::vector<std::string> additional_roots;
};

// http_get fetches `url` and returns the body of the final 2xx response.
// `headers` is copied: a redirect to another origin drops its credential
// headers for the rest of the call. `download_proxy`, when set, dials every
// hop (shared, only read). Runs on whatever executor awaits it (the shared
// runtime or a private one-thread io_context) and touches no shared state.
// Errors carry the fixed texts; URLs in them lose userinfo and query, and
// header values never appear.
boost::asio::awaitable<std::expected<ByteBuffer, common::ContextError>> http_get(
    std::string url, std::vector<HttpHeader> headers, common::OutboundProxyPtr download_proxy,
    HttpGetOptions options = {});

// read_body_capped reads `stream` to its end into `buffer` in kReadStep
// reads; the buffer starts at kInitialResponseCapacity and doubles, its
// ceiling the limit plus one read (so a large one reserves that). More than
// `limit` bytes in all fail with "response exceeds max body size ({} bytes)"
// showing `cap`; a stream error ends with its text. Borrows both until done.
boost::asio::awaitable<std::expected<void, std::string>> read_body_capped(common::ProxyStream& stream,
                                                                          ByteBuffer& buffer, std::uint64_t limit,
                                                                          std::uint64_t cap);

// format_duration: a duration as the messages show it ("15s", "250ms").
std::string format_duration(std::chrono::steady_clock::duration d);

}  // namespace vesk::config
