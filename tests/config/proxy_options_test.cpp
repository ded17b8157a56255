// The shared option readers of proxy entries: TLS settings per type,
// default ALPN, the transport option mappings and parse_mux_options.
#include "config/outbound/proxy_options.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/yaml/reader.hpp"
#include "support/log_capture.hpp"

namespace vesk::config {
namespace {

using Strings = std::vector<std::string>;

// Parses inline YAML for one case. Bad text is recorded as a non-fatal failure and a default Value
// comes back, so the calling test runs on against that empty value. The error message is streamed
// only when the check fails, which is the only time v.error() may be read.
yaml::Value proxy_options_doc(std::string_view text) {
  auto v = yaml::read_document(text);
  EXPECT_TRUE(v) << v.error().message;
  return v ? *v : yaml::Value();
}

// Joins the captured events with a newline after each one. An empty result therefore means nothing
// was logged, and comparing with a full text checks the number, order, level and wording of the
// lines in one step.
std::string proxy_options_warnings(const vesk::test::LogCapture& log) {
  std::string out;
  for (const std::string& e : log.events()) out += e + "\n";
  return out;
}

// Which key supplies the server name depends on the entry kind. Server reads only `server`; Trojan
// and Anytls prefer `sni`; VmessVless prefers `servername`. An empty or non-text preferred value
// falls back to `server`, as the Trojan row with `sni: 5` shows by giving "s".
TEST(TlsSettings, ServerNamePerType) {
  struct Case {
    const char* name;
    TlsEntryKind kind;
    const char* entry;
    const char* want;  // server name, or the error
  };
  // Only the Anytls rows trim blanks and strip brackets. ' [2001:db8::1] ' loses both and gives
  // 2001:db8::1, and '[[a]]' loses both bracket pairs and gives a. '[]' leaves nothing, and since
  // no other name remains that is an error that carries the entry name, here n.
  const Case cases[] = {
      {"http uses server even with sni", TlsEntryKind::Server, "{server: s, sni: x, servername: y}", "s"},
      {"trojan sni", TlsEntryKind::Trojan, "{server: s, sni: x}", "x"},
      {"trojan empty sni", TlsEntryKind::Trojan, "{server: s, sni: ''}", "s"},
      {"trojan numeric sni", TlsEntryKind::Trojan, "{server: s, sni: 5}", "s"},
      {"anytls sni trimmed", TlsEntryKind::Anytls, "{server: s, sni: '  x  '}", "x"},
      {"anytls blank sni", TlsEntryKind::Anytls, "{server: s, sni: '   '}", "s"},
      {"anytls bracketed server", TlsEntryKind::Anytls, "{server: ' [2001:db8::1] '}", "2001:db8::1"},
      {"anytls nested brackets", TlsEntryKind::Anytls, "{server: '[[a]]'}", "a"},
      {"anytls nothing left", TlsEntryKind::Anytls, "{server: '', sni: ''}", "anytls[n]: SNI cannot be empty"},
      {"anytls brackets only", TlsEntryKind::Anytls, "{server: '[]'}", "anytls[n]: SNI cannot be empty"},
      {"vless servername", TlsEntryKind::VmessVless, "{server: s, servername: v, sni: x}", "v"},
      {"vless empty servername", TlsEntryKind::VmessVless, "{server: s, servername: ''}", "s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = read_tls_settings(proxy_options_doc(c.entry), c.kind, "n");
    // Result and error are both strings, so one comparison covers both kinds of row. A row that
    // wrongly succeeds shows its server name in place of the expected error.
    EXPECT_EQ(s ? s->server_name : s.error(), c.want);
  }
}

TEST(TlsSettings, AlpnFingerprintAndVerification) {
  struct Case {
    const char* entry;
    Strings alpn;
  };
  // With no `alpn` key the list comes from `network`. A given list keeps its text items in order,
  // so [h2, 5, http/1.1] becomes h2, http/1.1. If filtering leaves nothing, as with [5] under
  // grpc, the default of the network applies again.
  const Case cases[] = {
      {"{server: s, network: h2}", {"h2"}},
      {"{server: s, network: ws}", {"http/1.1"}},
      {"{server: s, network: tcp}", {}},
      {"{server: s}", {}},
      {"{server: s, network: ws, alpn: [h2, 5, http/1.1]}", {"h2", "http/1.1"}},
      {"{server: s, network: grpc, alpn: [5]}", {"h2"}},  // nothing usable: the default
      {"{server: s, network: xhttp, alpn: h2}", {"h2"}},  // not a list: empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(read_tls_settings(proxy_options_doc(c.entry), TlsEntryKind::VmessVless, "n")->alpn, c.alpn);
  }
  // alpn and the fingerprint are VMess/VLESS keys only.
  const yaml::Value e = proxy_options_doc("{server: s, alpn: [h2], client-fingerprint: chrome, skip-cert-verify: true}");
  auto http = read_tls_settings(e, TlsEntryKind::Server, "n");
  // The whole struct is compared, so the empty alpn and fingerprint are checked too: the entry
  // sets both keys, yet a Server read leaves them out.
  EXPECT_EQ(*http, (TlsSettings{.server_name = "s", .skip_cert_verify = true, .alpn = {}, .fingerprint = {}}));
  auto vless = read_tls_settings(e, TlsEntryKind::VmessVless, "n");
  EXPECT_EQ(vless->fingerprint, "chrome");
  // The conversion must carry all four settings into the transport config. These settings describe
  // no reality part, so that optional has to stay unset instead of holding an empty value.
  const transport::TlsConfig c = to_tls_config(*vless);
  EXPECT_EQ(c.sni, "s");
  EXPECT_TRUE(c.skip_cert_verify);
  EXPECT_EQ(c.alpn, Strings{"h2"});
  EXPECT_EQ(c.fingerprint, "chrome");
  EXPECT_FALSE(c.reality.has_value());
  // Quotes make 'true' a YAML string, not a boolean. Such a value must not switch certificate
  // checks off, so the flag stays false.
  EXPECT_FALSE(read_tls_settings(proxy_options_doc("{server: s, skip-cert-verify: 'true'}"), TlsEntryKind::Server, "n")
                   ->skip_cert_verify);
}

// Names are matched exactly: "WS" gets no default although "ws" gives http/1.1. A name without a
// default yields an empty list, not an error, and that includes the empty name.
TEST(Transports, DefaultAlpn) {
  EXPECT_EQ(default_alpn("ws"), Strings{"http/1.1"});
  for (const char* n : {"grpc", "h2", "xhttp"}) EXPECT_EQ(default_alpn(n), Strings{"h2"}) << n;
  for (const char* n : {"tcp", "httpupgrade", "quic", "WS", ""}) EXPECT_EQ(default_alpn(n), Strings{}) << n;
}

TEST(Transports, WsOptions) {
  // One capture spans the whole test. The empty checks after the earlier reads show that those
  // reads are silent, so the text expected at the end belongs to the 2049 case alone.
  vesk::test::LogCapture log;
  // The `Host` header is moved into the host field, so it must not appear in headers as well. The
  // User-Agent pair is not kept either, which leaves the header list empty. 2048 sits exactly on
  // the ceiling and passes without a warning.
  auto ws = read_ws_opts(proxy_options_doc(
      "{server: s, ws-opts: {path: /p, headers: {Host: h.example, User-Agent: ua}, max-early-data: 2048,"
      " early-data-header-name: Sec-WebSocket-Protocol}}"));
  EXPECT_EQ(ws, (WsSettings{.path = "/p",
                            .host = "h.example",
                            .headers = {},
                            .max_early_data = 2048,
                            .early_data_header_name = "Sec-WebSocket-Protocol"}));
  EXPECT_EQ(proxy_options_warnings(log), "");

  // The header key is compared with case, so `host` does not set the host and the server name "s"
  // is used instead. The pair is not kept as a header. The path falls back to "/" and early data
  // to 0.
  auto defaults = read_ws_opts(proxy_options_doc("{server: s, ws-opts: {headers: {host: lower-case-is-not-Host}}}"));
  EXPECT_EQ(defaults, (WsSettings{.path = "/", .host = "s", .headers = {}, .max_early_data = 0, .early_data_header_name = {}}));

  // A null pointer stands for absent options and gives 0, which is also the value for a quoted
  // number. '4096' is therefore neither converted nor clamped, and it logs nothing.
  EXPECT_EQ(clamp_ws_early_data(nullptr), 0u);
  const yaml::Value text = proxy_options_doc("{max-early-data: '4096'}");
  EXPECT_EQ(clamp_ws_early_data(&text), 0u);
  EXPECT_EQ(proxy_options_warnings(log), "");
  // 2049 is the smallest value above the ceiling. It is lowered to 2048 with one warning and does
  // not fail the entry.
  const yaml::Value over = proxy_options_doc("{max-early-data: 2049}");
  EXPECT_EQ(clamp_ws_early_data(&over), 2048u);
  EXPECT_EQ(proxy_options_warnings(log),
            "WARN vesk_config::proxy_parser: ws-opts.max-early-data 2049 exceeds the 2048-byte ceiling; clamped\n");
}

TEST(Transports, GrpcH2AndHttpUpgradeOptions) {
  // Without options the service name is GunService and the host is the server. A `servername`
  // takes precedence over `server` for the host, giving v and not s in the second read.
  EXPECT_EQ(read_grpc_opts(proxy_options_doc("{server: s}")), (GrpcSettings{"GunService", "s"}));
  EXPECT_EQ(read_grpc_opts(proxy_options_doc("{server: s, servername: v, grpc-opts: {grpc-service-name: svc}}")),
            (GrpcSettings{"svc", "v"}));

  struct H2Case {
    const char* entry;
    const char* path;
    Strings hosts;
  };
  // Only a list sets the H2 hosts. The scalar `host: h` is passed over and the server "s" is used,
  // while `path` from the same mapping still counts. In [a, 1, b] the number is dropped and the
  // order of the rest is kept.
  for (const H2Case& c : {H2Case{"{server: s}", "/", {"s"}},
                          H2Case{"{server: s, h2-opts: {path: /x, host: h}}", "/x", {"s"}},
                          H2Case{"{server: s, h2-opts: {host: [a, 1, b]}}", "/", {"a", "b"}}}) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(read_h2_opts(proxy_options_doc(c.entry), "n"), (H2Settings{c.path, c.hosts}));
  }
  // Once a list is given, the server is no longer a fallback. [] has no entry and [1] has none
  // left after non-text items are dropped, so both must fail with the same error.
  for (const char* empty : {"{server: s, h2-opts: {host: []}}", "{server: s, h2-opts: {host: [1]}}"})
    EXPECT_EQ(read_h2_opts(proxy_options_doc(empty), "n1").error(),
              "vless: h2-opts.host must not be empty for proxy 'n1' (H2 requires at least one authority value)");

  // Text headers keep their written order, and the pair N: 1 is skipped because its value is a
  // number.
  EXPECT_EQ(read_http_upgrade_opts(proxy_options_doc("{server: s}")), (HttpUpgradeSettings{"/", "s", {}}));
  EXPECT_EQ(read_http_upgrade_opts(proxy_options_doc("{server: s, http-upgrade-opts: {path: /u, host: h,"
                                       " headers: {A: b, N: 1, C: d}}}")),
            (HttpUpgradeSettings{"/u", "h", {{"A", "b"}, {"C", "d"}}}));
  // Builds 65 headers, one more than the cap. The loop leaves a trailing comma, which a YAML flow
  // mapping allows, and the three closing braces match the three opened in the first text.
  std::string many = "{server: s, http-upgrade-opts: {headers: {";
  for (int i = 0; i < 65; ++i) many += fmt::format("h{}: v, ", i);
  EXPECT_EQ(read_http_upgrade_opts(proxy_options_doc(many + "}}}")).error(),
            "vless: http-upgrade-opts.headers has 65 entries (max 64)");
}

TEST(Transports, XhttpOptions) {
  // With no `xhttp-opts` the defaults must hold by themselves: `servername` becomes the single
  // host, and the scheme is http because `tls` is not set.
  auto plain = read_xhttp_opts(proxy_options_doc("{server: s, servername: v}"));
  EXPECT_EQ(plain, (XhttpSettings{.path = "/",
                                  .hosts = {"v"},
                                  .mode = "stream-one",
                                  .headers = {},
                                  .no_grpc_header = false,
                                  .padding_min = 100,
                                  .padding_max = 1000,
                                  .scheme = "http"}));
  // The mode is accepted in any letter case and stored in lower case, so Stream-One becomes
  // stream-one. The range [5, 5] shows that the two bounds may be equal, and `tls: true` turns the
  // scheme into https.
  auto full = read_xhttp_opts(proxy_options_doc(
      "{server: s, tls: true, xhttp-opts: {path: /x, host: [a, b], mode: Stream-One, headers: {K: v},"
      " no-grpc-header: true, x-padding-bytes: [5, 5]}}"));
  EXPECT_EQ(full, (XhttpSettings{.path = "/x",
                                 .hosts = {"a", "b"},
                                 .mode = "stream-one",
                                 .headers = {{"K", "v"}},
                                 .no_grpc_header = true,
                                 .padding_min = 5,
                                 .padding_max = 5,
                                 .scheme = "https"}));

  struct Case {
    const char* opts;
    const char* want;  // "min-max" or the error
  };
  // A text range is split at its dash and blanks around the parts are ignored, so ' 7 - 9 ' gives
  // 7 and 9. '-5' has an empty part before the dash and fails on min; '5-' fails on max. 65536 is
  // still allowed as max and 65537 is not. The list form needs exactly two non-negative integers,
  // and its errors do not repeat the value.
  const Case cases[] = {
      {"host: h", "100-1000"},
      {"x-padding-bytes: 10-10", "10-10"},
      {"x-padding-bytes: ' 7 - 9 '", "7-9"},
      {"x-padding-bytes: 0-65536", "0-65536"},
      {"x-padding-bytes: '10'", "vless: invalid x-padding-bytes range '10', expected 'min-max'"},
      {"x-padding-bytes: 1-2-3", "vless: invalid x-padding-bytes range '1-2-3', expected 'min-max'"},
      {"x-padding-bytes: a-5", "vless: invalid min in x-padding-bytes 'a-5': invalid digit found in string"},
      {"x-padding-bytes: '-5'", "vless: invalid min in x-padding-bytes '-5': cannot parse integer from empty string"},
      {"x-padding-bytes: 5-", "vless: invalid max in x-padding-bytes '5-': cannot parse integer from empty string"},
      {"x-padding-bytes: [5, 3]", "vless: x-padding-bytes min (5) exceeds max (3)"},
      {"x-padding-bytes: 0-65537", "vless: x-padding-bytes max (65537) exceeds 65536"},
      {"x-padding-bytes: [1]", "vless: x-padding-bytes array must have 2 elements"},
      {"x-padding-bytes: [1, 2, 3]", "vless: x-padding-bytes array must have 2 elements"},
      {"x-padding-bytes: [-1, 2]", "vless: invalid min in x-padding-bytes"},
      {"x-padding-bytes: [1, '2']", "vless: invalid max in x-padding-bytes"},
      {"x-padding-bytes: 7", "vless: x-padding-bytes must be a 'min-max' string or 2-element integer array"},
      {"host: 5", "vless: xhttp-opts.host must be a string or string array"},
      {"host: [a, 1]", "vless: xhttp-opts.host entries must be strings"},
      {"host: []", "vless: xhttp-opts.host must not be empty"},
      {"mode: packet-up", "vless: unsupported xhttp mode 'packet-up'; only 'stream-one' is implemented"},
      {"mode: 5", "100-1000"},  // not text: the default mode
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opts);
    // Doubled braces are literal ones in fmt, so the options `host: h` become {server: s,
    // xhttp-opts: {host: h}}.
    auto x = read_xhttp_opts(proxy_options_doc(fmt::format("{{server: s, xhttp-opts: {{{}}}}}", c.opts)));
    // A successful read is shown by its padding only. Rows about host or mode therefore expect the
    // default 100-1000 when they are accepted.
    EXPECT_EQ(x ? fmt::format("{}-{}", x->padding_min, x->padding_max) : x.error(), c.want);
  }
  std::string many = "{server: s, xhttp-opts: {headers: {";
  for (int i = 0; i < 65; ++i) many += fmt::format("h{}: v, ", i);
  EXPECT_EQ(read_xhttp_opts(proxy_options_doc(many + "}}}")).error(), "vless: xhttp-opts.headers has 65 entries (max 64)");
}

// Flattens the three outcomes into one text: the error, "none" when mux is not enabled, or the
// options. Numbers appear as max-connections/min-streams/max-streams, so "smux 1/2/3 padding
// only-tcp" means one connection, 2 and 3 streams, and both flags set.
std::string mux_text(const std::expected<std::optional<proxy::MuxOptions>, std::string>& r) {
  if (!r) return r.error();
  if (!*r) return "none";
  const proxy::MuxOptions& o = **r;
  return fmt::format("{} {}/{}/{}{}{}", proxy::mux_protocol_name(o.protocol), o.max_connections, o.min_streams,
                     o.max_streams, o.padding ? " padding" : "", o.only_tcp ? " only-tcp" : "");
}

TEST(MuxOptions, ParseTable) {
  struct Case {
    const char* name;
    const char* entry;
    const char* want;
    // The empty default makes a row without a fourth value assert that parsing logged nothing.
    const char* warns = "";
  };
  // `enabled` is decided first, so a bogus protocol passes while mux is off. Absent counts become
  // 4, but an explicit 0 is kept, and a warning follows when both maxima are 0. When both keys
  // exist, `smux` is used even if it is malformed: `smux: 5` fails and does not fall back to
  // `mux`.
  const Case cases[] = {
      {"neither key", "{}", "none"},
      {"enabled absent: nothing else read", "{smux: {protocol: bogus}}", "none"},
      {"enabled false", "{smux: {enabled: false, protocol: bogus}}", "none"},
      {"defaults", "{smux: {enabled: true}}", "h2mux 4/4/4"},
      {"legacy key", "{mux: {enabled: true, protocol: yamux}}", "yamux 4/4/4"},
      {"empty protocol", "{smux: {enabled: true, protocol: ''}}", "h2mux 4/4/4"},
      {"everything", "{smux: {enabled: true, protocol: smux, max-connections: 1, min-streams: 2, max-streams: 3,"
                     " padding: true, only-tcp: true}}",
       "smux 1/2/3 padding only-tcp"},
      {"muxcool", "{smux: {enabled: true, protocol: muxcool}}", "muxcool 4/4/4"},
      {"both keys: smux wins", "{smux: {enabled: true}, mux: {enabled: true, protocol: yamux}}", "h2mux 4/4/4",
       "WARN vesk_config::proxy_parser: both `smux` and legacy alias `mux` are configured; using the canonical "
       "`smux` key\n"},
      {"both keys warn before smux fails", "{smux: 5, mux: {}}", "n: `smux`/`mux` must be a mapping, got integer `5`",
       "WARN vesk_config::proxy_parser: both `smux` and legacy alias `mux` are configured; using the canonical "
       "`smux` key\n"},
      {"legacy not a mapping", "{mux: [a]}", "n: `smux`/`mux` must be a mapping, got sequence"},
      {"null", "{smux: ~}", "n: `smux`/`mux` must be a mapping, got unit value"},
      {"enabled as text", "{smux: {enabled: 'yes'}}", "n: mux option 'enabled' must be a boolean, got string \"yes\""},
      {"protocol not text", "{smux: {enabled: true, protocol: 1}}",
       "n: mux option 'protocol' must be a string, got integer `1`"},
      {"protocol case", "{smux: {enabled: true, protocol: SMUX}}",
       "n: unknown mux protocol 'SMUX'; valid values: smux, yamux, h2mux, muxcool"},
      {"negative count", "{smux: {enabled: true, max-connections: -1}}",
       "n: mux option 'max-connections' must be a non-negative integer, got integer `-1`"},
      {"text count", "{smux: {enabled: true, max-streams: '8'}}",
       "n: mux option 'max-streams' must be a non-negative integer, got string \"8\""},
      {"float count", "{smux: {enabled: true, min-streams: 1.5}}",
       "n: mux option 'min-streams' must be a non-negative integer, got floating point `1.5`"},
      {"padding text", "{smux: {enabled: true, padding: 1}}", "n: mux option 'padding' must be a boolean, got integer `1`"},
      {"only-tcp text", "{smux: {enabled: true, only-tcp: 'true'}}",
       "n: mux option 'only-tcp' must be a boolean, got string \"true\""},
      {"padding on muxcool", "{smux: {enabled: true, protocol: muxcool, padding: true}}",
       "n: mux option 'padding' is sing-mux only (smux/yamux/h2mux); Mux.Cool (`protocol: muxcool`) has no padding "
       "layer — remove `padding` or pick a sing-mux protocol"},
      {"both zero", "{smux: {enabled: true, max-connections: 0, max-streams: 0}}", "h2mux 0/4/0",
       "WARN vesk_config::proxy_parser: mux: max-connections and max-streams are both 0 — every stream dials its own "
       "physical connection (mirrors lumbra); consider the 4/4/4 defaults\n"},
      {"ignored keys", "{smux: {enabled: true, statistic: true, brutal-opts: {up: 1}}}", "h2mux 4/4/4",
       "WARN vesk_config::proxy_parser: mux option 'statistic' is not supported in vesk and will be ignored\n"
       "WARN vesk_config::proxy_parser: mux option 'brutal-opts' is not supported in vesk and will be ignored\n"},
      // Order: the ignored keys are warned before a later key fails.
      {"ignored then min-streams fails", "{smux: {enabled: true, statistic: 1, min-streams: x}}",
       "n: mux option 'min-streams' must be a non-negative integer, got string \"x\"",
       "WARN vesk_config::proxy_parser: mux option 'statistic' is not supported in vesk and will be ignored\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row, created before the parse, keeps the warnings of one row out of
    // the next comparison.
    vesk::test::LogCapture log;
    EXPECT_EQ(mux_text(parse_mux_options("n", proxy_options_doc(c.entry))), c.want);
    EXPECT_EQ(proxy_options_warnings(log), c.warns);
  }
}

}  // namespace
}  // namespace vesk::config
