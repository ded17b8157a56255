// HttpUpgradeLayer: one HTTP/1.1 upgrade request over the inner stream, a
// "101 Switching Protocols" answer, then the raw stream for the layer above
// (no WebSocket framing follows).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/stream/prefixed_stream.hpp"
#include "common/stream/transport_layer.hpp"

namespace vesk::transport {

// Extra headers a request may carry.
inline constexpr std::size_t kMaxUpgradeExtraHeaders = 64;

class HttpUpgradeLayer final : public common::TransportLayer {
 public:
  // `host_header` absent means "localhost". Checked at each connect.
  HttpUpgradeLayer(std::string path, std::vector<std::pair<std::string, std::string>> extra_headers,
                   std::optional<std::string> host_header);

  const std::string& path() const noexcept { return path_; }
  const std::vector<std::pair<std::string, std::string>>& extra_headers() const noexcept { return extra_headers_; }
  const std::optional<std::string>& host_header() const noexcept { return host_header_; }

  // connect validates the settings (Config errors, see validate), writes
  // the request and reads the answer's head. Errors: Io for stream failures;
  // HttpUpgrade "connection closed before receiving HTTP response", "HTTP
  // response headers exceeded 8192 bytes", "HTTP response parse error: {}",
  // "incomplete HTTP response headers (internal error)", "server returned
  // {}, expected 101 Switching Protocols", "server returned 101 without
  // Upgrade header". Returns the inner stream itself, or an
  // HttpUpgradeStream when bytes followed the head. No time-out of its own.
  boost::asio::awaitable<std::expected<common::BoxedStream, common::TransportError>> connect(
      common::BoxedStream inner) const override;

  // validate: the settings' faults in a fixed order, each as its Config text.
  std::expected<void, common::TransportError> validate() const;
  // request: the request bytes (only after validate succeeded).
  std::string request() const;

 private:
  std::string path_;
  std::vector<std::pair<std::string, std::string>> extra_headers_;
  std::optional<std::string> host_header_;
};

// HttpUpgradeStream: the inner stream after the upgrade, serving first the
// bytes that arrived behind the response head. Writes (vectored ones too)
// go to the inner stream.
class HttpUpgradeStream final : public common::ProxyStream {
 public:
  HttpUpgradeStream(std::span<const std::uint8_t> leftover, common::BoxedStream inner);

  // read serves leftover bytes first without touching the inner stream.
  boost::asio::awaitable<std::size_t> read(boost::asio::mutable_buffer buf) override;
  boost::asio::awaitable<std::size_t> write(boost::asio::const_buffer buf) override;
  boost::asio::awaitable<void> flush() override;
  boost::asio::awaitable<void> shutdown() override;
  boost::asio::awaitable<std::size_t> write_vectored(std::span<const boost::asio::const_buffer> bufs) override;
  bool is_write_vectored() const override;

  std::size_t leftover_size() const noexcept { return stream_.prefix_size(); }

 private:
  common::ProxyStream* inner_;  // owned by stream_
  common::PrefixedStream stream_;
};

}  // namespace vesk::transport
