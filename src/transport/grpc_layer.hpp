// GrpcLayer: the gRPC transport ("gun"). Each connect runs an HTTP/2 client
// connection over the inner stream and opens one call, POST
// "/{service_name}/Tun", whose two directions carry the stream's bytes as
// gRPC messages; returns a GrpcStream.
#pragma once

#include <string>

#include "common/stream/transport_layer.hpp"

namespace vesk::transport {

class GrpcLayer final : public common::TransportLayer {
 public:
  // `service_name`: the gRPC service ("GunService" unless configured).
  // `host`: the request's authority.
  GrpcLayer(std::string service_name, std::string host);

  const std::string& service_name() const noexcept { return service_name_; }
  const std::string& host() const noexcept { return host_; }

  // connect: the request "http://{host}/{service_name}/Tun" with
  // "content-type: application/grpc" and "te: trailers", sent at once (no
  // wait for send readiness), its body left open. Errors: Config "grpc:
  // invalid request config: {}" (the URI's fault); the handshake's and the
  // request's failures through h2_error_to_transport with
  // TransportError::grpc. No time-out of its own: the caller's dial time-out
  // bounds a server that never answers. The connection's driver runs as a
  // task on the caller's executor, owned by the returned stream.
  boost::asio::awaitable<std::expected<common::BoxedStream, common::TransportError>> connect(
      common::BoxedStream inner) const override;

 private:
  std::string service_name_;
  std::string host_;
};

}  // namespace vesk::transport
