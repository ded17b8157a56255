// The `http` and `socks5` readers: server, port, optional TLS over the server
// name, optional credentials, and the headers (http) or UDP switch (socks5).
#include <fmt/format.h>

#include "config/outbound/proxy_entries.hpp"
#include "config/outbound/proxy_options.hpp"
#include "config/outbound/yaml_read.hpp"
#include "proxy/http/http_adapter.hpp"
#include "proxy/socks5/socks5_adapter.hpp"
#include "transport/tls_layer.hpp"

namespace vesk::config {

namespace {

// The layers over the connection to the server: TLS when `tls` is on, else
// none. Only the server name and the verification flag configure it.
std::expected<proxy::TransportStack, std::string> optional_tls(const ProxyEntry& e, std::string_view adapter) {
  // With the flag off the empty stack is returned before the other TLS keys are looked at, so a
  // mistake in them goes unreported until TLS is turned on.
  if (!read_flag(e.map, "tls")) return proxy::TransportStack{};
  auto settings = read_tls_settings(e.map, TlsEntryKind::Server, e.name);
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto layer = transport::build_tls_layer(to_tls_config(*settings));
  if (!layer) return std::unexpected(fmt::format("{}: failed to build TlsLayer — check TLS config", adapter));
  return proxy::TransportStack{common::TransportLayerPtr(std::move(*layer))};
}

// `username` and `password` as texts, both or neither; a non-text counts as
// absent.
std::expected<std::optional<proxy::ProxyCredentials>, std::string> credentials(const ProxyEntry& e,
                                                                                 std::string_view type) {
  auto user = read_text(e.map, "username");
  auto pass = read_text(e.map, "password");
  // The two differ exactly when one is present alone. A password that is not a text counts as
  // absent, so next to a text username it ends here too, instead of giving an entry that silently
  // logs in without credentials.
  if (user.has_value() != pass.has_value())
    return std::unexpected(fmt::format("{}: both 'username' and 'password' must be set, or neither", type));
  if (!user) return std::nullopt;
  // `pass` holds a value here: the check above let through only both or neither, and `user` is
  // set.
  return proxy::ProxyCredentials{std::move(*user), std::move(*pass)};
}

std::expected<std::vector<proxy::HttpHeader>, std::string> http_headers(const ProxyEntry& e) {
  std::vector<proxy::HttpHeader> out;
  const yaml::Value* map = read_mapping(e.map, "headers");
  if (map == nullptr) return out;
  // The limit applies to the entries as written, before text_pairs reads them; exactly
  // kMaxOptHeaders entries still pass. An absent mapping has already returned an empty list, so
  // headers stay optional.
  if (map->entries().size() > kMaxOptHeaders)
    return std::unexpected(
        fmt::format("http[{}]: headers has {} entries (max {})", e.name, map->entries().size(), kMaxOptHeaders));
  for (auto& [name, value] : text_pairs(*map)) out.push_back({std::move(name), std::move(value)});
  return out;
}

// The keys both types read first, in order: server, port, TLS, credentials.
struct ServerKeys {
  // The strings and the stack are owned here, so a reader can move them into its adapter options
  // once nothing else can fail.
  std::string server;
  std::uint16_t port = 0;
  proxy::TransportStack layers;
  std::optional<proxy::ProxyCredentials> credentials;
};

// The first failure ends the reading, so an entry that lacks both server and port reports only the
// server. `type` is the word used in the server, port and credential messages, while `adapter`
// appears only when the TLS layer cannot be built.
std::expected<ServerKeys, std::string> server_keys(const ProxyEntry& e, std::string_view type,
                                                   std::string_view adapter) {
  auto server = read_server(e.map, fmt::format("{}: missing server", type));
  if (!server) return std::unexpected(std::move(server.error()));
  auto port = read_port(e.map, type);
  if (!port) return std::unexpected(std::move(port.error()));
  auto tls = optional_tls(e, adapter);
  if (!tls) return std::unexpected(std::move(tls.error()));
  auto creds = credentials(e, type);
  if (!creds) return std::unexpected(std::move(creds.error()));
  return ServerKeys{std::move(*server), *port, std::move(*tls), std::move(*creds)};
}

}  // namespace

ProxyReadResult read_http_entry(const ProxyEntry& e) {
  auto keys = server_keys(e, "http", "HttpAdapter");
  if (!keys) return std::unexpected(std::move(keys.error()));
  // Headers are read after the shared keys, so an error in server, port, TLS or credentials is
  // reported before one in the headers.
  auto headers = http_headers(e);
  if (!headers) return std::unexpected(std::move(headers.error()));
  // By now every step that can fail has passed. The parts of `keys` are moved out and must not be
  // read again, while the name and dialer are copied because the entry is only borrowed as const.
  return std::make_unique<proxy::HttpAdapter>(proxy::HttpAdapterOptions{.name = e.name,
                                                                        .server = std::move(keys->server),
                                                                        .port = keys->port,
                                                                        .dialer = e.dialer,
                                                                        .layers = std::move(keys->layers),
                                                                        .credentials = std::move(keys->credentials),
                                                                        .headers = std::move(*headers)});
}

ProxyReadResult read_socks5_entry(const ProxyEntry& e) {
  auto keys = server_keys(e, "socks5", "Socks5Adapter");
  if (!keys) return std::unexpected(std::move(keys.error()));
  // The UDP flag has no error path of its own, which is why it can be read while the options are
  // being filled, after the shared keys have been accepted.
  return std::make_unique<proxy::Socks5Adapter>(proxy::Socks5AdapterOptions{.name = e.name,
                                                                            .server = std::move(keys->server),
                                                                            .port = keys->port,
                                                                            .dialer = e.dialer,
                                                                            .layers = std::move(keys->layers),
                                                                            .credentials = std::move(keys->credentials),
                                                                            .udp = read_flag(e.map, "udp")});
}

}  // namespace vesk::config
