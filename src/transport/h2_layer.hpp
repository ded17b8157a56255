// H2Layer: the HTTP/2 transport. Each connect runs an HTTP/2 client
// connection over the inner stream, opens one POST on it and returns an
// H2Stream: the request body carries the upload, the response body the
// download.
#pragma once

#include <string>
#include <vector>

#include "common/stream/transport_layer.hpp"

namespace vesk::transport {

class H2Layer final : public common::TransportLayer {
 public:
  // `path`: the request path (with an optional query). `hosts`: candidate
  // authorities, one picked at random per connection.
  H2Layer(std::string path, std::vector<std::string> hosts);

  const std::string& path() const noexcept { return path_; }
  const std::vector<std::string>& hosts() const noexcept { return hosts_; }

  // connect: POST "http://{host}{path}" with only the pseudo-header fields,
  // the request body left open. Errors: Config "h2: hosts must not be empty";
  // Config "h2: invalid request config: {}" (the URI's fault); H2 "timed out
  // waiting for send readiness (open)" when the peer allows no stream within
  // 5 s; the handshake's, readiness's and request's failures through
  // h2_error_to_transport with TransportError::h2. The connection's driver
  // runs as a task on the caller's executor, owned by the returned stream;
  // it is aborted when connect fails after starting it.
  boost::asio::awaitable<std::expected<common::BoxedStream, common::TransportError>> connect(
      common::BoxedStream inner) const override;

 private:
  std::string path_;
  std::vector<std::string> hosts_;
};

}  // namespace vesk::transport
