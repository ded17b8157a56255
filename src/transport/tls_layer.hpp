// TlsLayer: the TransportLayer of every TLS client connection, built from a
// TlsConfig by build_tls_layer. Its backend is the TLS library (a connector
// made on the first connect and kept for the layer's life) or REALITY.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "common/stream/transport_layer.hpp"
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

class TlsLayer final : public common::TransportLayer {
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

// build_tls_layer checks `config` and returns the layer. Library backend:
// sni present, ALPN ids of 1-255 bytes, an ECH list within 65535 bytes, a
// verify_name of 1-255 bytes without NUL, consistent versions; with extra
// roots, a client certificate or curves, the connector is built once now to
// validate them (its error returned as is). REALITY backend: sni present, no
// ECH, no client certificate; the profile is chosen now. Never touches the
// network. Errors are Config unless the validation build says otherwise.
std::expected<TlsLayerPtr, common::TransportError> build_tls_layer(const TlsConfig& config);

}  // namespace vesk::transport
