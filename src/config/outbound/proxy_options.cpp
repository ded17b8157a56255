/*
 * Turns the option groups that proxy types share (TLS, stream transports, multiplexing) from an
 * untyped YAML entry into plain settings. The transport readers look up their `*-opts` mapping and
 * hand it on as a pointer; null stands for a missing mapping and leads to the fallbacks. Two
 * reading styles meet here: the lenient readers of yaml_read treat a value of the wrong kind as
 * absent, while the mux helpers and the xhttp host and padding readers answer it with an error
 * text. Errors pass upward unchanged, so the order of the reads decides which of several problems
 * is reported. No state is kept between calls.
 */
#include "config/outbound/proxy_options.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/parse_int.hpp"
#include "common/unicode_text.hpp"
#include "config/outbound/yaml_read.hpp"

namespace vesk::config {

namespace {

// A missing or non-text `server` becomes an empty text here, not an error; read_server is the
// variant that fails. Hosts and server names that fall back on it can therefore be empty.
std::string entry_server(const yaml::Value& entry) { return read_text(entry, "server").value_or(""); }

// The first of `key` (when a non-empty text) and `server`.
std::string non_empty_text_or_server(const yaml::Value& entry, std::string_view key) {
  auto v = read_text(entry, key);
  // An empty text counts as absent here, unlike in text_or, so `sni: ""` still yields `server`.
  return v && !v->empty() ? *v : entry_server(entry);
}

// Accepts a null map, so callers can pass the result of read_mapping straight in. Only an absent
// or non-text value gives the fallback: an explicit `path: ""` stays empty and does not become
// "/".
std::string text_or(const yaml::Value* map, std::string_view key, std::string_view fallback) {
  if (map != nullptr)
    if (auto v = read_text(*map, key)) return *v;
  return std::string(fallback);
}

std::string anytls_server_name(const yaml::Value& entry) {
  const std::string sni = read_text(entry, "sni").value_or("");
  const std::string server = entry_server(entry);
  // The views point into `sni` and `server`, which must stay alive until the copy at the end. The
  // fallback is chosen before the brackets go, so an `sni` of "[]" does not fall back on `server`
  // but ends up empty, which read_tls_settings rejects. A bracketed IPv6 literal such as " [::1] "
  // becomes "::1".
  std::string_view name = common::trim_white_space(sni);
  if (name.empty()) name = common::trim_white_space(server);
  while (name.starts_with('[')) name.remove_prefix(1);
  while (name.ends_with(']')) name.remove_suffix(1);
  return std::string(name);
}

bool equals_ascii_ignore_case(std::string_view a, std::string_view b) {
  // Equal sizes are what keep b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z and leaves other bytes alone, so the result does not depend on the locale
    // and bytes of multi-byte characters compare exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Headers of a transport: at most kMaxOptHeaders entries, text pairs only.
std::expected<HeaderPairs, std::string> capped_headers(const yaml::Value* map, std::string_view what) {
  if (map == nullptr) return HeaderPairs{};
  // The limit applies to the raw mapping, before text_pairs drops entries: 65 entries fail even if
  // only two of them are text pairs.
  if (map->entries().size() > kMaxOptHeaders)
    return std::unexpected(fmt::format("vless: {}.headers has {} entries (max {})", what, map->entries().size(),
                                       kMaxOptHeaders));
  return text_pairs(*map);
}

// Accepts one string or a list of strings. Unlike the h2 reader, which skips list entries that are
// not text, this one fails on the first of them. On success the result holds at least one host,
// though that host may be an empty text.
std::expected<std::vector<std::string>, std::string> xhttp_hosts(const yaml::Value* opts, const yaml::Value& entry) {
  const yaml::Value* host = opts != nullptr ? entry_value(*opts, "host") : nullptr;
  // Only a missing `host` falls back on `servername` and then `server`; a `host` of the wrong kind
  // is an error further down.
  if (host == nullptr) return std::vector<std::string>{non_empty_text_or_server(entry, "servername")};
  if (host->is_string()) return std::vector<std::string>{host->as_string()};
  if (!host->is_sequence()) return std::unexpected(std::string("vless: xhttp-opts.host must be a string or string array"));
  std::vector<std::string> hosts;
  for (const yaml::Value& h : host->items()) {
    if (!h.is_string()) return std::unexpected(std::string("vless: xhttp-opts.host entries must be strings"));
    hosts.push_back(h.as_string());
  }
  if (hosts.empty()) return std::unexpected(std::string("vless: xhttp-opts.host must not be empty"));
  return hosts;
}

// Both ends are inclusive in the checks, so min may equal max. xhttp_padding hands out a range
// only when min <= max <= kMaxXhttpPadding.
struct PaddingRange {
  std::uint64_t min;
  std::uint64_t max;
};

// Takes the range from a text such as "100-1000" or a list such as [100, 1000]; both forms then go
// through the same two bounds checks. An absent key returns the default range at once, so only
// configured values are checked.
std::expected<PaddingRange, std::string> xhttp_padding(const yaml::Value* opts) {
  const yaml::Value* v = opts != nullptr ? entry_value(*opts, "x-padding-bytes") : nullptr;
  PaddingRange r{kDefaultXhttpPaddingMin, kDefaultXhttpPaddingMax};
  if (v == nullptr) return r;
  if (v->is_string()) {
    const std::string& text = v->as_string();
    const auto dash = text.find('-');
    // Exactly one dash is required. "100 - 1000" splits at index 4 into "100 " and " 1000", which
    // trim to 100 and 1000; "500" has no dash and "-5-10" has two, so both fail here.
    if (dash == std::string::npos || text.find('-', dash + 1) != std::string::npos)
      return std::unexpected(fmt::format("vless: invalid x-padding-bytes range '{}', expected 'min-max'", text));
    const std::string_view whole(text);
    auto min = common::parse_int<std::uint64_t>(common::trim_white_space(whole.substr(0, dash)));
    if (!min)
      return std::unexpected(fmt::format("vless: invalid min in x-padding-bytes '{}': {}", text,
                                         common::fmt_parse_int_error(min.error())));
    auto max = common::parse_int<std::uint64_t>(common::trim_white_space(whole.substr(dash + 1)));
    if (!max)
      return std::unexpected(fmt::format("vless: invalid max in x-padding-bytes '{}': {}", text,
                                         common::fmt_parse_int_error(max.error())));
    r = {*min, *max};
  } else if (v->is_sequence()) {
    // The size must be checked before items 0 and 1 are read. as_uint then refuses negative
    // numbers and quoted ones, so ["100", "1000"] fails.
    if (v->items().size() != 2) return std::unexpected(std::string("vless: x-padding-bytes array must have 2 elements"));
    auto min = as_uint(v->items()[0]);
    if (!min) return std::unexpected(std::string("vless: invalid min in x-padding-bytes"));
    auto max = as_uint(v->items()[1]);
    if (!max) return std::unexpected(std::string("vless: invalid max in x-padding-bytes"));
    r = {*min, *max};
  } else {
    return std::unexpected(std::string("vless: x-padding-bytes must be a 'min-max' string or 2-element integer array"));
  }
  // With min <= max established, the one test of max against the cap bounds both ends. "900-100"
  // fails here, and "0-70000" fails at the cap of 65536.
  if (r.min > r.max) return std::unexpected(fmt::format("vless: x-padding-bytes min ({}) exceeds max ({})", r.min, r.max));
  if (r.max > kMaxXhttpPadding)
    return std::unexpected(fmt::format("vless: x-padding-bytes max ({}) exceeds {}", r.max, kMaxXhttpPadding));
  return r;
}

// A flag option of the mux mapping: absent is false, anything but a boolean fails.
std::expected<bool, std::string> mux_flag(std::string_view name, const yaml::Value& mux, std::string_view key) {
  const yaml::Value* v = entry_value(mux, key);
  if (v == nullptr) return false;
  // Stricter than read_flag, which would quietly read a quoted "true" as false; here it is an
  // error that shows the value found.
  if (!v->is_bool())
    return std::unexpected(fmt::format("{}: mux option '{}' must be a boolean, got {}", name, key, render_got(key, *v)));
  return v->as_bool();
}

// Absent and zero differ: a missing key gives kDefaultMuxCount, while an explicit 0 is returned as
// 0 and can lead to the warning in parse_mux_options.
std::expected<std::uint64_t, std::string> mux_count(std::string_view name, const yaml::Value& mux,
                                                    std::string_view key) {
  const yaml::Value* v = entry_value(mux, key);
  if (v == nullptr) return proxy::kDefaultMuxCount;
  auto n = as_uint(*v);
  if (!n)
    return std::unexpected(fmt::format("{}: mux option '{}' must be a non-negative integer, got {}", name, key,
                                       render_got(key, *v)));
  return *n;
}

// An absent or empty `protocol` means H2mux. Any other text must equal the name of a candidate
// exactly, with no trimming or case folding. A new protocol has to be added both to the candidate
// list and to the error text, which spells the names out by hand.
std::expected<proxy::MuxProtocol, std::string> mux_protocol(std::string_view name, const yaml::Value& mux) {
  const yaml::Value* v = entry_value(mux, "protocol");
  if (v == nullptr) return proxy::MuxProtocol::H2mux;
  if (!v->is_string())
    return std::unexpected(
        fmt::format("{}: mux option 'protocol' must be a string, got {}", name, render_got("protocol", *v)));
  const std::string& p = v->as_string();
  if (p.empty()) return proxy::MuxProtocol::H2mux;
  for (auto candidate : {proxy::MuxProtocol::H2mux, proxy::MuxProtocol::Smux, proxy::MuxProtocol::Yamux,
                         proxy::MuxProtocol::Muxcool})
    if (p == proxy::mux_protocol_name(candidate)) return candidate;
  return std::unexpected(
      fmt::format("{}: unknown mux protocol '{}'; valid values: smux, yamux, h2mux, muxcool", name, p));
}

}  // namespace

// ---- TLS -------------------------------------------------------------------

std::expected<TlsSettings, std::string> read_tls_settings(const yaml::Value& entry, TlsEntryKind kind,
                                                          std::string_view name) {
  TlsSettings s;
  s.skip_cert_verify = read_flag(entry, "skip-cert-verify");
  // Each kind sets server_name by its own rule; `alpn` and `client-fingerprint` are read only for
  // VmessVless and keep their empty defaults for the others.
  switch (kind) {
    case TlsEntryKind::Server:
      s.server_name = entry_server(entry);
      break;
    case TlsEntryKind::Trojan:
      s.server_name = non_empty_text_or_server(entry, "sni");
      break;
    case TlsEntryKind::Anytls:
      s.server_name = anytls_server_name(entry);
      // Reached when `sni` and `server` are both missing or blank, or when the chosen one consists
      // of nothing but brackets.
      if (s.server_name.empty()) return std::unexpected(fmt::format("anytls[{}]: SNI cannot be empty", name));
      break;
    case TlsEntryKind::VmessVless:
      s.server_name = non_empty_text_or_server(entry, "servername");
      if (const yaml::Value* alpn = read_list(entry, "alpn"))
        for (const yaml::Value& id : alpn->items())
          if (id.is_string()) s.alpn.push_back(id.as_string());
      // The default applies whenever no text was collected: `alpn` absent, not a list, empty, or
      // without any text item. An empty list therefore does not turn ALPN off: with `network: ws`
      // it still gives "http/1.1". A missing `network` counts as tcp, which has no default.
      if (s.alpn.empty()) s.alpn = default_alpn(read_text(entry, "network").value_or("tcp"));
      s.fingerprint = read_text(entry, "client-fingerprint");
      break;
  }
  return s;
}

transport::TlsConfig to_tls_config(const TlsSettings& settings) {
  transport::TlsConfig c(settings.server_name);
  c.skip_cert_verify = settings.skip_cert_verify;
  c.alpn = settings.alpn;
  c.fingerprint = settings.fingerprint;
  return c;
}

std::vector<std::string> default_alpn(std::string_view network) {
  if (network == "ws") return {"http/1.1"};
  if (network == "grpc" || network == "h2" || network == "xhttp") return {"h2"};
  return {};
}

// ---- transports ------------------------------------------------------------

std::uint64_t clamp_ws_early_data(const yaml::Value* ws_opts) {
  const std::uint64_t n = ws_opts != nullptr ? read_uint(*ws_opts, "max-early-data").value_or(0) : 0;
  // The limit itself passes without a warning: 2048 stays 2048, while 4096 is logged and becomes
  // 2048. An oversized value never fails the entry.
  if (n <= kMaxWsEarlyData) return n;
  VESK_WARN(kProxyParserTarget, "ws-opts.max-early-data {} exceeds the {}-byte ceiling; clamped", n, kMaxWsEarlyData);
  return kMaxWsEarlyData;
}

WsSettings read_ws_opts(const yaml::Value& entry) {
  // read_mapping gives null both for a missing `ws-opts` and for one that is not a mapping, so
  // either way the defaults apply: path "/", host from `server`, no early data.
  const yaml::Value* ws = read_mapping(entry, "ws-opts");
  const yaml::Value* headers = ws != nullptr ? read_mapping(*ws, "headers") : nullptr;
  WsSettings s;
  s.path = text_or(ws, "path", "/");
  // The host comes from the `Host` header of the nested mapping; a `host` key directly under
  // `ws-opts` is not read.
  s.host = text_or(headers, "Host", entry_server(entry));
  s.max_early_data = clamp_ws_early_data(ws);
  if (ws != nullptr) s.early_data_header_name = read_text(*ws, "early-data-header-name");
  return s;
}

// The two fields treat empty texts differently: an empty `grpc-service-name` is kept, whereas an
// empty `servername` gives way to `server`.
GrpcSettings read_grpc_opts(const yaml::Value& entry) {
  return GrpcSettings{.service_name = text_or(read_mapping(entry, "grpc-opts"), "grpc-service-name", "GunService"),
                      .authority = non_empty_text_or_server(entry, "servername")};
}

std::expected<H2Settings, std::string> read_h2_opts(const yaml::Value& entry, std::string_view name) {
  const yaml::Value* h2 = read_mapping(entry, "h2-opts");
  H2Settings s{.path = text_or(h2, "path", "/"), .hosts = {}};
  const yaml::Value* hosts = h2 != nullptr ? read_list(*h2, "host") : nullptr;
  // A `host` that is missing or not a list, a plain text included, gives the entry's `server` as
  // the single host.
  if (hosts == nullptr) {
    s.hosts.push_back(entry_server(entry));
    return s;
  }
  for (const yaml::Value& h : hosts->items())
    if (h.is_string()) s.hosts.push_back(h.as_string());
  // A list that is present but holds no text item is an error and does not fall back on `server`.
  if (s.hosts.empty())
    return std::unexpected(fmt::format(
        "vless: h2-opts.host must not be empty for proxy '{}' (H2 requires at least one authority value)", name));
  return s;
}

std::expected<HttpUpgradeSettings, std::string> read_http_upgrade_opts(const yaml::Value& entry) {
  const yaml::Value* opts = read_mapping(entry, "http-upgrade-opts");
  // Headers are read first because they are the only part that can fail. Unlike in the ws reader,
  // the host below comes from `host` in the mapping itself, so a Host header stays among the
  // headers and does not change it.
  auto headers = capped_headers(opts != nullptr ? read_mapping(*opts, "headers") : nullptr, "http-upgrade-opts");
  if (!headers) return std::unexpected(std::move(headers.error()));
  return HttpUpgradeSettings{
      .path = text_or(opts, "path", "/"), .host = text_or(opts, "host", entry_server(entry)), .headers = *headers};
}

// Reads hosts, mode, headers and padding in that order and stops at the first that fails, so an
// entry with a bad mode and a bad padding range reports only the mode.
std::expected<XhttpSettings, std::string> read_xhttp_opts(const yaml::Value& entry) {
  const yaml::Value* opts = read_mapping(entry, "xhttp-opts");
  XhttpSettings s;
  s.path = text_or(opts, "path", "/");
  auto hosts = xhttp_hosts(opts, entry);
  if (!hosts) return std::unexpected(std::move(hosts.error()));
  s.hosts = std::move(*hosts);
  // An absent or non-text `mode` means stream-one, but an explicit empty text is kept by text_or
  // and then rejected.
  const std::string mode = text_or(opts, "mode", "stream-one");
  if (!equals_ascii_ignore_case(mode, "stream-one"))
    return std::unexpected(fmt::format("vless: unsupported xhttp mode '{}'; only 'stream-one' is implemented", mode));
  // Stores the fixed spelling, so "Stream-One" and "stream-one" give equal settings.
  s.mode = "stream-one";
  auto headers = capped_headers(opts != nullptr ? read_mapping(*opts, "headers") : nullptr, "xhttp-opts");
  if (!headers) return std::unexpected(std::move(headers.error()));
  s.headers = std::move(*headers);
  // The null test must come first, since read_flag takes a reference.
  s.no_grpc_header = opts != nullptr && read_flag(*opts, "no-grpc-header");
  auto padding = xhttp_padding(opts);
  if (!padding) return std::unexpected(std::move(padding.error()));
  s.padding_min = padding->min;
  s.padding_max = padding->max;
  // Read from the entry itself, not from `xhttp-opts`. Only a boolean true gives "https"; a quoted
  // "true" gives "http".
  s.scheme = read_flag(entry, "tls") ? "https" : "http";
  return s;
}

// ---- multiplexing ----------------------------------------------------------

std::expected<std::optional<proxy::MuxOptions>, std::string> parse_mux_options(std::string_view name,
                                                                                const yaml::Value& entry) {
  const yaml::Value* smux = entry_value(entry, "smux");
  const yaml::Value* legacy = entry_value(entry, "mux");
  if (smux != nullptr && legacy != nullptr)
    VESK_WARN(kProxyParserTarget, "both `smux` and legacy alias `mux` are configured; using the canonical `smux` key");
  // One mapping is chosen as a whole and the two are not merged: when `smux` is present, even with
  // `enabled: false`, nothing under `mux` is used.
  const yaml::Value* mux = smux != nullptr ? smux : legacy;
  if (mux == nullptr) return std::nullopt;
  if (!mux->is_mapping())
    return std::unexpected(fmt::format("{}: `smux`/`mux` must be a mapping, got {}", name,
                                       render_got(smux != nullptr ? "smux" : "mux", *mux)));

  auto enabled = mux_flag(name, *mux, "enabled");
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  // Leaves before the other options are looked at, so a disabled block may hold an unknown
  // protocol or a bad count without failing the entry.
  if (!*enabled) return std::nullopt;

  proxy::MuxOptions o;
  auto protocol = mux_protocol(name, *mux);
  if (!protocol) return std::unexpected(std::move(protocol.error()));
  o.protocol = *protocol;
  auto max_connections = mux_count(name, *mux, "max-connections");
  if (!max_connections) return std::unexpected(std::move(max_connections.error()));
  o.max_connections = *max_connections;
  auto max_streams = mux_count(name, *mux, "max-streams");
  if (!max_streams) return std::unexpected(std::move(max_streams.error()));
  o.max_streams = *max_streams;
  if (o.max_connections == 0 && o.max_streams == 0)
    VESK_WARN(kProxyParserTarget,
              "mux: max-connections and max-streams are both 0 — every stream dials its own physical connection "
              "(mirrors lumbra); consider the 4/4/4 defaults");
  // Tests only for presence, whatever the value, and does not fail the entry.
  for (std::string_view ignored : {"statistic", "brutal-opts"})
    if (entry_value(*mux, ignored) != nullptr)
      VESK_WARN(kProxyParserTarget, "mux option '{}' is not supported in vesk and will be ignored", ignored);
  auto padding = mux_flag(name, *mux, "padding");
  if (!padding) return std::unexpected(std::move(padding.error()));
  o.padding = *padding;
  // Needs the protocol read above. With an absent protocol, which means H2mux, `padding: true` is
  // accepted.
  if (o.padding && o.protocol == proxy::MuxProtocol::Muxcool)
    return std::unexpected(fmt::format(
        "{}: mux option 'padding' is sing-mux only (smux/yamux/h2mux); Mux.Cool (`protocol: muxcool`) has no padding "
        "layer — remove `padding` or pick a sing-mux protocol",
        name));
  auto min_streams = mux_count(name, *mux, "min-streams");
  if (!min_streams) return std::unexpected(std::move(min_streams.error()));
  o.min_streams = *min_streams;
  auto only_tcp = mux_flag(name, *mux, "only-tcp");
  if (!only_tcp) return std::unexpected(std::move(only_tcp.error()));
  o.only_tcp = *only_tcp;
  return o;
}

HeaderPairs text_pairs(const yaml::Value& map) {
  // Pairs that are not text on both sides are dropped without a warning: an unquoted `X-Count: 5`
  // is an integer and disappears, while "5" in quotes is kept.
  HeaderPairs out;
  for (const yaml::MapEntry& e : map.entries())
    if (e.key.is_string() && e.value.is_string()) out.emplace_back(e.key.as_string(), e.value.as_string());
  return out;
}

}  // namespace vesk::config
