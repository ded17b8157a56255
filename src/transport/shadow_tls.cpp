#include "transport/shadow_tls.hpp"

#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "common/stream/prefixed_stream.hpp"
#include "transport/shadow_tls_shim.hpp"
#include "transport/shadow_tls_stream.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
using common::TransportError;
using Result = std::expected<common::BoxedStream, TransportError>;

constexpr const char* kStrictText = "shadow-tls: strict-mode requires a TLS 1.3 cover";

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// carried_text: the failure's own text, without the variant's prefix.
std::string carried_text(const TransportError& e) {
  return e.kind() == TransportError::Kind::Io ? e.io_error().message() : e.text();
}

ShadowTlsHmac direction_hmac(const std::string& password, const ShadowTlsRandom& server_random, char direction) {
  ShadowTlsHmac hmac(bytes_of(password));
  hmac.update(server_random);
  const std::uint8_t d = static_cast<std::uint8_t>(direction);
  hmac.update(std::span(&d, 1));
  return hmac;
}

// data_stream builds the stream of steps 4 to 7 from the shim the cover
// handshake ran over.
Result data_stream(ShadowTlsShim& shim, std::uint8_t version, const std::string& password, bool strict) {
  if (auto* state = shim.v3_state()) {
    if (strict && !state->tls13) return std::unexpected(TransportError::tls(kStrictText));
    if (!state->authenticated)
      return std::unexpected(TransportError::tls(
          "shadow-tls: handshake completed but the peer produced no authenticated record — traffic hijacked?"));
    if (!state->server_random) return std::unexpected(TransportError::tls("shadow-tls: missing server random"));
  }
  common::BoxedStream inner = shim.take_inner();
  if (!inner) return std::unexpected(TransportError::tls("shadow-tls: inner stream lost after handshake"));
  common::ByteQueue ready = shim.take_ready();
  switch (version) {
    case 1:
      if (ready.empty()) return inner;
      return std::make_unique<common::PrefixedStream>(std::move(ready), std::move(inner));
    case 2: {
      const auto tag = std::get<ShadowTlsShim::Hashing>(shim.mode()).hmac.tag<kShadowTlsV2TagLen>();
      return std::make_unique<ShadowTlsV2Stream>(std::move(inner), tag, std::move(ready));
    }
    default: {
      // The bytes left in the ready queue are the cover's handshake, which
      // nothing reads any more.
      ShadowTlsV3State& state = *shim.v3_state();
      return std::make_unique<ShadowTlsV3Stream>(std::move(inner), std::move(state.hmac_sr),
                                                 direction_hmac(password, *state.server_random, 'C'),
                                                 direction_hmac(password, *state.server_random, 'S'));
    }
  }
}

// after_failure classifies a failed cover handshake (step 8).
Result after_failure(TypedConnectFailure<ShadowTlsShim> failure, std::uint8_t version, const std::string& password,
                     bool strict) {
  if (!failure.inner) return std::unexpected(std::move(failure.error));
  ShadowTlsShim& shim = *failure.inner;
  const std::string text = carried_text(failure.error);
  const ShadowTlsV3State* state = shim.v3_state();
  if (state == nullptr) {
    if (strict) return std::unexpected(TransportError::tls(kStrictText));
    return std::unexpected(
        TransportError::tls(fmt::format("shadow-tls: cover handshake failed before authorization: {}", text)));
  }
  if (strict && !state->tls13) return std::unexpected(TransportError::tls(kStrictText));
  if (!state->authenticated)
    return std::unexpected(
        TransportError::tls(fmt::format("shadow-tls: cover handshake failed before authorization: {}", text)));
  // With a TLS 1.3 cover the library cannot finish: the transcript it hashed
  // holds the session id it chose, not the patched one the server saw. The
  // server has proved itself by then, so the session goes on.
  if (failure.peer_sent_certificates || state->tls13) return data_stream(shim, version, password, strict);
  return std::unexpected(
      TransportError::tls(fmt::format("shadow-tls: cover certificate verification failed: {}", text)));
}

}  // namespace

asio::awaitable<Result> shadow_tls_handshake(common::BoxedStream inner, TlsLayerPtr cover, std::uint8_t version,
                                             std::string password, bool strict) {
  // 1.
  if (version < 1 || version > 3)
    co_return std::unexpected(TransportError::config(
        fmt::format("shadow-tls: unknown protocol version {} (expected 1, 2 or 3)", version)));
  // 2. The shim for the version.
  ShadowTlsShim::Mode mode = ShadowTlsShim::Plain{};
  if (version == 2) mode = ShadowTlsShim::Hashing{shadow_tls_new_hmac(bytes_of(password))};
  if (version == 3) {
    ShadowTlsV3State state;
    state.password.assign(password.begin(), password.end());
    mode = std::move(state);
  }
  auto shim = std::make_unique<ShadowTlsShim>(std::move(inner), std::move(mode));
  // 3. The cover handshake over the shim.
  auto op = connect_typed(*cover, std::move(shim));
  TypedConnected<ShadowTlsShim> connected = co_await std::move(op);
  // 8.
  if (!connected) co_return after_failure(std::move(connected.error()), version, password, strict);
  // 4. The TLS connection is dropped; its keys are never used.
  std::unique_ptr<ShadowTlsShim> back = std::move(*connected).into_inner();
  co_return data_stream(*back, version, password, strict);
}

}  // namespace vesk::transport
