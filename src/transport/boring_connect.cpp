#include "transport/boring_connect.hpp"

#include <string>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/bytes/hex.hpp"
#include "common/ip_addr.hpp"
#include "common/log.hpp"
#include "transport/boring_connector.hpp"
#include "transport/boring_error.hpp"
#include "transport/pinned_chain.hpp"
#include "transport/tls_layer.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
using common::IoError;
using common::TransportError;
using Connected = std::expected<std::unique_ptr<BoringStream>, TransportError>;
using Returning = std::expected<std::unique_ptr<BoringStream>, BoringConnectFailure>;

constexpr const char* kBackendTarget = "vesk_transport::tls::boring_backend";

bool is_ip(std::string_view name) { return common::parse_ip_addr(name).has_value(); }

// expect_name makes the chain check require `name`: an IP address when it
// parses as one, else a host name matched under `host_flags`.
bool expect_name(SSL* ssl, const std::string& name, unsigned host_flags) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, host_flags);
  if (is_ip(name)) return X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  return X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()) == 1;
}

// failure_text: "TLS handshake failed" or "... interrupted", with the chain
// check's verdict when one was reached and failed, then the library's (or
// the inner stream's) error.
std::string failure_text(const SSL* ssl, const HandshakeFailure& f) {
  std::string prefix = f.kind == HandshakeFailure::Kind::Interrupted ? "TLS handshake interrupted"
                                                                      : "TLS handshake failed";
  // X509_V_ERR_INVALID_CALL is the library's "no verification took place".
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK && verify != X509_V_ERR_INVALID_CALL)
    prefix = fmt::format("{}: cert verification failed - {}", prefix,
                         X509_verify_cert_error_string(verify));
  std::string error;
  if (f.io)
    error = f.io->message();
  else if (f.ssl_error == SSL_ERROR_SYSCALL && f.errors.empty())
    error = "unexpected EOF";
  else
    error = f.errors.text();
  return prefix + " " + error;
}

}  // namespace

asio::awaitable<Connected> boring_connect(const TlsLayer& layer, common::BoxedStream inner) {
  auto op = boring_connect_returning(layer, std::move(inner));
  Returning connected = co_await std::move(op);
  if (!connected) co_return std::unexpected(std::move(connected.error().error));
  co_return std::move(*connected);
}

asio::awaitable<Returning> boring_connect_returning(const TlsLayer& layer, common::BoxedStream inner) {
  // Until the handshake starts, a failure hands `inner` back untouched.
  const auto fail = [&inner](TransportError e) {
    return std::unexpected(BoringConnectFailure{std::move(e), std::move(inner), false});
  };
  // 1. The layer's connector; a stored failure is returned as it is.
  auto got = get_boring_connector(layer);
  if (!got) co_return fail(std::move(got.error()));
  const BoringConnectorPtr connector = std::move(*got);
  const BoringConnector& c = *connector;

  // 2. The connection object.
  ERR_clear_error();
  SslPtr ssl(SSL_new(c.context().get()));
  if (!ssl) co_return fail(TransportError::tls("boring: configure: " + boring_error_text()));
  SSL_set_connect_state(ssl.get());

  // 3. Versions.
  if (c.min_version()) {
    ERR_clear_error();
    if (!SSL_set_min_proto_version(ssl.get(), static_cast<std::uint16_t>(*c.min_version())))
      co_return fail(TransportError::config("boring: set_min_proto_version: " + boring_error_text()));
  }
  if (c.max_version()) {
    ERR_clear_error();
    if (!SSL_set_max_proto_version(ssl.get(), static_cast<std::uint16_t>(*c.max_version())))
      co_return fail(TransportError::config("boring: set_max_proto_version: " + boring_error_text()));
  }

  // 4. ECH: a copy of the current list; ECH needs TLS 1.3 whatever the minimum.
  const std::optional<std::string> ech = c.ech_list();
  if (ech) {
    ERR_clear_error();
    if (!SSL_set1_ech_config_list(ssl.get(), reinterpret_cast<const std::uint8_t*>(ech->data()),
                                  ech->size()))
      co_return fail(TransportError::config("boring: set_ech_config_list: " + boring_error_text()));
    if (!SSL_set_min_proto_version(ssl.get(), TLS1_3_VERSION))
      co_return fail(TransportError::config("boring: set_min_proto_version TLS1.3: " + boring_error_text()));
  }

  // 6. Server name: SNI unless it is an IP address, and the default name
  // check, which a pin or verify_name replaces (5).
  const bool own_check = c.cert_pin() || c.verify_name();
  ERR_clear_error();
  const bool named = (is_ip(c.sni()) || SSL_set_tlsext_host_name(ssl.get(), c.sni().c_str()) == 1) &&
                     (own_check || expect_name(ssl.get(), c.sni(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS));
  if (!named) {
    const std::string error = boring_error_text();
    if (own_check) co_return fail(TransportError::tls("boring: into_ssl: " + error));
    co_return fail(TransportError::tls(fmt::format("boring TLS handshake: TLS stream setup failed {}", error)));
  }

  // 5. Certificate checks of this connection.
  if (c.cert_pin()) {
    // The pin replaces the library's chain and name verification.
    const std::string& pin_name = c.verify_name() ? *c.verify_name() : c.sni();
    ERR_clear_error();
    if (!install_pinned_chain_check(ssl.get(), *c.cert_pin(), pin_name))
      co_return fail(TransportError::tls("boring: into_ssl: " + boring_error_text()));
  } else if (c.verify_name()) {
    ERR_clear_error();
    if (!expect_name(ssl.get(), *c.verify_name(), /*host_flags=*/0))
      co_return fail(TransportError::tls("boring: set verify name: " + boring_error_text()));
  }

  // 7. The handshake.
  auto stream = std::make_unique<BoringStream>(std::move(ssl), std::move(inner));
  const std::optional<HandshakeFailure> failure = co_await stream->handshake();
  const SSL* s = stream->native_handle();

  // 8. Success.
  if (!failure) {
    VESK_LOG_FIELDS(common::log::Level::Debug, kBackendTarget, "boring TLS handshake complete",
                    {"sni", c.sni()}, {"ech_requested", ech ? "true" : "false"},
                    {"ech_accepted", SSL_ech_accepted(s) ? "true" : "false"},
                    {"tls_version", SSL_get_version(s)});
    co_return stream;
  }

  // 9. Failure. The inner stream goes back with the error, holding what the
  // handshake left in it.
  const bool peer_sent_certificates = SSL_get0_peer_certificates(s) != nullptr;
  const auto fail_after = [&stream, peer_sent_certificates](TransportError e) {
    return std::unexpected(BoringConnectFailure{std::move(e), stream->release_inner(), peer_sent_certificates});
  };
  const std::string text = failure_text(s, *failure);
  if (failure->io)
    co_return fail_after(
        TransportError::io(IoError(failure->io->kind(), "boring TLS handshake: " + text)));
  if (ech && failure->ssl_error == SSL_ERROR_SSL &&
      failure->errors.has_reason(ERR_LIB_SSL, SSL_R_ECH_REJECTED)) {
    const std::uint8_t* retry = nullptr;
    std::size_t retry_len = 0;
    SSL_get0_ech_retry_configs(s, &retry, &retry_len);
    if (retry_len > 0) {
      // Retry configurations arrive in the outer handshake; they are as
      // trustworthy as that handshake's certificate check. Unchecked, they
      // could come from anyone on the path.
      if (SSL_get_verify_mode(s) == SSL_VERIFY_NONE) {
        VESK_LOG_FIELDS(common::log::Level::Warn, kBackendTarget,
                        "ECH rejected by server; retry_configs ignored because the server "
                        "certificate is not verified (skip-cert-verify) — the ECH list is kept",
                        {"sni", c.sni()});
      } else {
        const std::string hex = common::hex_lower(std::span(retry, retry_len));
        connector->replace_ech_list(
            std::string(reinterpret_cast<const char*>(retry), retry_len));
        VESK_LOG_FIELDS(common::log::Level::Warn, kBackendTarget,
                        "ECH rejected by server; rotated to retry_configs — next connect will use "
                        "the new key",
                        {"sni", c.sni()}, {"retry_configs", hex});
        co_return fail_after(TransportError::tls(
            fmt::format("boring TLS handshake (ECH rejected; retry_configs={}): {}", hex, text)));
      }
    }
  }
  co_return fail_after(TransportError::tls("boring TLS handshake: " + text));
}

}  // namespace vesk::transport
