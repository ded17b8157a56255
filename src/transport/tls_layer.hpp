// TlsLayer: the TransportLayer of every TLS client connection, built from a
// TlsConfig by build_tls_layer. Its backend is the TLS library (a connector
// made on the first connect and kept for the layer's life) or REALITY.
#pragma once

#include <concepts>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "common/stream/transport_layer.hpp"
#include "transport/boring_connect.hpp"
#include "transport/boring_stream.hpp"
#include "transport/browser_profile.hpp"
#include "transport/tls_config.hpp"

namespace vesk::transport {

class BoringConnector;

// RealityTlsLayer: what the REALITY backend needs; alpn has no length limit
// here, and versions, curves and extra roots do not apply.
struct RealityTlsLayer {
  std::string server_name;
  std::vector<std::string> alpn;
  RealityOptions options;
  RealityHelloProfile profile = RealityHelloProfile::Chrome;
};

// A TlsLayer lives in a shared_ptr (build_tls_layer makes it so): each
// connect holds the layer until it ends, so that a reload may drop the layer
// while connects through it are in flight.
class TlsLayer final : public common::TransportLayer, public std::enable_shared_from_this<TlsLayer> {
 public:
  // Library backend: `config` already checked, sni normalised.
  explicit TlsLayer(TlsConfig config);
  explicit TlsLayer(RealityTlsLayer reality);
  ~TlsLayer() override;

  bool is_reality() const { return std::holds_alternative<RealityTlsLayer>(backend_); }
  // config: the library backend's configuration. Only when !is_reality().
  const TlsConfig& config() const { return std::get<Library>(backend_).config; }
  // reality: the REALITY backend. Only when is_reality().
  const RealityTlsLayer& reality() const { return std::get<RealityTlsLayer>(backend_); }

  // connect: the REALITY handshake on that backend (a RealityStream), else
  // boring_connect (a BoringStream). See boring_connect for the errors. The
  // returned operation holds the layer from the call on.
  boost::asio::awaitable<std::expected<common::BoxedStream, common::TransportError>> connect(
      common::BoxedStream inner) const override;

  // get_boring_connector returns the layer's connector, building it on the
  // first call. Concurrent first calls wait for one build; a failed build is
  // kept, and this and every later call give Config "boring TLS init: {}"
  // with its display text, without building again. Library backend only.
  friend std::expected<std::shared_ptr<BoringConnector>, common::TransportError> get_boring_connector(
      const TlsLayer& layer);

 private:
  struct Library {
    explicit Library(TlsConfig c) : config(std::move(c)) {}
    TlsConfig config;
    // The once-only cell: a connector, or the display text of the failure.
    std::unique_ptr<std::once_flag> once = std::make_unique<std::once_flag>();
    std::shared_ptr<BoringConnector> connector;
    std::string failure;
  };
  mutable std::variant<Library, RealityTlsLayer> backend_;
};

using TlsLayerPtr = std::shared_ptr<const TlsLayer>;

std::expected<std::shared_ptr<BoringConnector>, common::TransportError> get_boring_connector(
    const TlsLayer& layer);

// TypedBoringStream: a BoringStream over an inner stream of the concrete type
// S, which the owner can look at and take back. It is a ProxyStream itself,
// forwarding every operation to the TLS stream.
template <class S>
  requires std::derived_from<S, common::ProxyStream>
class TypedBoringStream final : public common::ProxyStream {
 public:
  // An empty stream (only to be assigned to), so that results holding one
  // can cross task boundaries.
  TypedBoringStream() = default;
  explicit TypedBoringStream(std::unique_ptr<BoringStream> tls) : tls_(std::move(tls)) {}

  BoringStream& tls() noexcept { return *tls_; }
  // inner: the inner stream, borrowed. Not after into_inner.
  S& inner() noexcept { return static_cast<S&>(tls_->inner()); }
  // into_inner ends the TLS stream and hands the inner stream back, with
  // whatever it still holds. No operation may be in flight.
  std::unique_ptr<S> into_inner() && {
    common::BoxedStream inner = tls_->release_inner();
    tls_.reset();
    return std::unique_ptr<S>(static_cast<S*>(inner.release()));
  }

  boost::asio::awaitable<std::size_t> read(boost::asio::mutable_buffer buf) override {
    return tls_->read(buf);
  }
  boost::asio::awaitable<std::size_t> write(boost::asio::const_buffer buf) override {
    return tls_->write(buf);
  }
  boost::asio::awaitable<void> flush() override { return tls_->flush(); }
  boost::asio::awaitable<void> shutdown() override { return tls_->shutdown(); }
  boost::asio::awaitable<std::size_t> write_vectored(
      std::span<const boost::asio::const_buffer> bufs) override {
    return tls_->write_vectored(bufs);
  }
  bool is_write_vectored() const override { return tls_->is_write_vectored(); }

 private:
  std::unique_ptr<BoringStream> tls_;
};

// TypedConnectFailure: why connect_typed failed, and the inner stream handed
// back (null only when nothing could be handed back).
template <class S>
struct TypedConnectFailure {
  common::TransportError error;
  std::unique_ptr<S> inner;
  // The server had sent its certificate chain before the failure.
  bool peer_sent_certificates = false;
};

template <class S>
using TypedConnected = std::expected<TypedBoringStream<S>, TypedConnectFailure<S>>;

namespace detail {
template <class S>
boost::asio::awaitable<TypedConnected<S>> connect_typed_held(TlsLayerPtr layer, std::unique_ptr<S> inner) {
  if (layer->is_reality())
    co_return std::unexpected(TypedConnectFailure<S>{
        common::TransportError::config("connect_typed is not supported on the REALITY backend"), std::move(inner),
        false});
  auto op = boring_connect_returning(*layer, std::move(inner));
  auto tls = co_await std::move(op);
  if (!tls)
    co_return std::unexpected(TypedConnectFailure<S>{
        std::move(tls.error().error), std::unique_ptr<S>(static_cast<S*>(tls.error().inner.release())),
        tls.error().peer_sent_certificates});
  co_return TypedBoringStream<S>(std::move(*tls));
}
}  // namespace detail

// connect_typed runs boring_connect over `inner` and keeps its type. On
// failure the inner stream comes back with the error, holding what the
// handshake left in it. On the REALITY backend it fails at once with Config
// "connect_typed is not supported on the REALITY backend", without reading
// or writing `inner`. Like connect, the returned operation holds the layer.
template <class S>
  requires std::derived_from<S, common::ProxyStream>
boost::asio::awaitable<TypedConnected<S>> connect_typed(const TlsLayer& layer, std::unique_ptr<S> inner) {
  return detail::connect_typed_held<S>(layer.shared_from_this(), std::move(inner));
}

// build_tls_layer checks `config` and returns the layer. Library backend:
// sni present, ALPN ids of 1-255 bytes, an ECH list within 65535 bytes, a
// verify_name of 1-255 bytes without NUL, consistent versions; with extra
// roots, a client certificate or curves, the connector is built once now to
// validate them (its error returned as is). REALITY backend: sni present, no
// ECH, no client certificate; the profile is chosen now. Never touches the
// network. Errors are Config unless the validation build says otherwise.
std::expected<TlsLayerPtr, common::TransportError> build_tls_layer(const TlsConfig& config);

}  // namespace vesk::transport
