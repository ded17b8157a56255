// Option groups that several proxy types share: the TLS settings under the
// adapter, the stream transport stacked on it (`network` with its `*-opts`
// mapping), and multiplexing (`smux` / legacy `mux`). Each reader returns
// plain settings; the type readers turn them into transport layers and mux
// clients. Errors are the entry's error text; warnings go to the proxy
// parser's log target.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/yaml/value.hpp"
#include "proxy/mux_options.hpp"
#include "transport/tls_config.hpp"

namespace vesk::config {

namespace yaml = config::yaml;

inline constexpr std::string_view kProxyParserTarget = "vesk_config::proxy_parser";

// Header mappings of the transports hold at most this many entries.
inline constexpr std::size_t kMaxOptHeaders = 64;
// The WebSocket early-data budget is clamped to this many bytes.
inline constexpr std::uint64_t kMaxWsEarlyData = 2048;
// The largest xhttp padding length, and the default padding range.
inline constexpr std::uint64_t kMaxXhttpPadding = 65536;
inline constexpr std::uint64_t kDefaultXhttpPaddingMin = 100;
inline constexpr std::uint64_t kDefaultXhttpPaddingMax = 1000;

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// ---- TLS -------------------------------------------------------------------

// Which server-name rule (and which extra keys) a type's TLS reads.
enum class TlsEntryKind : std::uint8_t {
  Server,      // http, socks5: `server`
  Trojan,      // `sni` when non-empty, else `server`
  Anytls,      // `sni` trimmed when non-blank, else `server` trimmed; brackets removed
  VmessVless,  // `servername` when non-empty, else `server`; also `alpn` and `client-fingerprint`
};

struct TlsSettings {
  std::string server_name;
  bool skip_cert_verify = false;
  // VMess and VLESS only: the entry's `alpn`, else the network's default.
  std::vector<std::string> alpn;
  std::optional<std::string> fingerprint;

  friend bool operator==(const TlsSettings&, const TlsSettings&) = default;
};

// read_tls_settings reads the TLS keys of `entry` by the rule of `kind`.
// Only the anytls rule fails: "anytls[{name}]: SNI cannot be empty".
std::expected<TlsSettings, std::string> read_tls_settings(const yaml::Value& entry, TlsEntryKind kind,
                                                          std::string_view name);

// to_tls_config: the TlsConfig made for the server name with only these
// settings changed from their defaults.
transport::TlsConfig to_tls_config(const TlsSettings& settings);

// default_alpn: "http/1.1" for ws; "h2" for grpc, h2 and xhttp; none else.
std::vector<std::string> default_alpn(std::string_view network);

// ---- transports ------------------------------------------------------------

struct WsSettings {
  std::string path;
  std::string host;
  // Always empty: of `ws-opts.headers` only Host is used.
  HeaderPairs headers;
  std::uint64_t max_early_data = 0;
  std::optional<std::string> early_data_header_name;

  friend bool operator==(const WsSettings&, const WsSettings&) = default;
};

struct GrpcSettings {
  std::string service_name;
  std::string authority;
  friend bool operator==(const GrpcSettings&, const GrpcSettings&) = default;
};

struct H2Settings {
  std::string path;
  std::vector<std::string> hosts;
  friend bool operator==(const H2Settings&, const H2Settings&) = default;
};

struct HttpUpgradeSettings {
  std::string path;
  std::string host;
  HeaderPairs headers;
  friend bool operator==(const HttpUpgradeSettings&, const HttpUpgradeSettings&) = default;
};

struct XhttpSettings {
  std::string path;
  std::vector<std::string> hosts;
  // Lower-cased; "stream-one" is the only mode.
  std::string mode;
  HeaderPairs headers;
  bool no_grpc_header = false;
  std::uint64_t padding_min = kDefaultXhttpPaddingMin;
  std::uint64_t padding_max = kDefaultXhttpPaddingMax;
  // "https" when the entry's `tls` is true, else "http".
  std::string scheme;
  friend bool operator==(const XhttpSettings&, const XhttpSettings&) = default;
};

// clamp_ws_early_data: `max-early-data` of the `ws-opts` mapping (0 when it
// or the mapping is absent or not an integer), above 2048 warned and clamped.
std::uint64_t clamp_ws_early_data(const yaml::Value* ws_opts);

// The readers below take the whole entry; they read their `*-opts` mapping
// and fall back on the entry's `server` (and `servername`) for hosts.
WsSettings read_ws_opts(const yaml::Value& entry);
GrpcSettings read_grpc_opts(const yaml::Value& entry);
std::expected<H2Settings, std::string> read_h2_opts(const yaml::Value& entry, std::string_view name);
std::expected<HttpUpgradeSettings, std::string> read_http_upgrade_opts(const yaml::Value& entry);
std::expected<XhttpSettings, std::string> read_xhttp_opts(const yaml::Value& entry);

// ---- multiplexing ----------------------------------------------------------

// parse_mux_options: none when the entry does not enable multiplexing, else
// the options; the error texts carry the entry's `name`.
std::expected<std::optional<proxy::MuxOptions>, std::string> parse_mux_options(std::string_view name,
                                                                                const yaml::Value& entry);

// ---- shared by the server types --------------------------------------------

// text_pairs: the pairs of `map` whose key and value are both texts, in order.
HeaderPairs text_pairs(const yaml::Value& map);

}  // namespace vesk::config
