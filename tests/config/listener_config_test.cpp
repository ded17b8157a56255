/*
 * Feeds YAML snippets to the listener builder and compares what comes out: one line of text per
 * listener or the error message, plus the warnings logged on the way. A shared helper parses the
 * text, derives the default bind address and hands its two fields to build_listeners, so the table
 * cases cover those steps as one chain. Options that belong to a single listener kind are missing
 * from that text, so a separate test compares them as whole variant values. The bind default and
 * the socket address parser are also tested directly.
 */
#include "config/listener_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/raw_config_fixture.hpp"
#include "config/raw_config_reader.hpp"
#include "support/log_capture.hpp"

namespace vesk::config {
namespace {


// Outcome of one build. The warnings sit beside the result and not inside it, so a build that
// fails can still be checked for what it logged before the error.
struct Built {
  ConfigResult<std::vector<ListenerConfig>> result;
  std::vector<std::string> warnings;
};

// The order is fixed by the data: default_bind_address supplies both the default listen address
// and the tproxy-sni default that build_listeners takes as arguments. A test that called
// build_listeners with made-up defaults would miss the effect of allow-lan and bind-address.
Built listener_config_build(std::string_view yaml_text) {
  RawConfig c = parse_ok(yaml_text);
  // The capture starts after parsing, so anything logged by parse_ok stays out of the warnings
  // that the cases compare exactly.
  test::LogCapture log("warn");
  DefaultBind bind = default_bind_address(c);
  auto r = build_listeners(c, bind.listen, bind.tproxy_sni);
  // The events are read while the capture is still in scope, and the result is moved because it is
  // not needed here again.
  return {std::move(r), log.events()};
}

// Puts the level and log target in front of the message, the form in which the captured events are
// compared. A warning that moved to another target would therefore fail the cases even with the
// same text.
std::string warn(std::string_view message) { return "WARN vesk_config::listeners: " + std::string(message); }

// "name kind listen port limit" per listener.
std::string summary(const std::vector<ListenerConfig>& ls) {
  std::string out;
  for (const ListenerConfig& l : ls) {
    // Indexed by the position of the active alternative, so the names must stay in the order of
    // the variant's alternatives. A reordered variant would print wrong names, and an added kind
    // needs a name here or the index runs past the array.
    static constexpr const char* kKinds[] = {"mixed", "http", "socks5", "tproxy", "shadowsocks"};
    // The separator is added only once there is text before it. An empty list therefore gives an
    // empty string, which is what the case with nothing but ignored top-level keys expects.
    out += (out.empty() ? "" : "; ") + l.name + " " + kKinds[l.kind.index()] + " " + l.listen + " " +
           std::to_string(l.port) + " " + std::to_string(l.max_connections);
  }
  return out;
}

TEST(ListenerConfigTest, DefaultBindAddress) {
  struct Case {
    const char* yaml;
    DefaultBind want;
  };
  const Case cases[] = {
      {"{}", {"127.0.0.1", true}},
      {"{allow-lan: false, bind-address: '*'}", {"127.0.0.1", true}},
      {"{allow-lan: true, bind-address: '*'}", {"0.0.0.0", true}},
      {"{allow-lan: true, bind-address: ''}", {"0.0.0.0", true}},
      {"{allow-lan: true}", {"127.0.0.1", true}},
      {"{allow-lan: true, bind-address: 192.168.1.2, tproxy-sni: false}", {"192.168.1.2", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(default_bind_address(parse_ok(c.yaml)), c.want);
  }
}

// Covers the shorthand port keys, the entries under listeners, and clashes between the two. A
// shorthand makes a listener with a fixed name, such as socks for socks-port, and that name and
// port then count as taken for the entries. A missing max-connections shows up as 256 and a
// missing port as 0.
TEST(ListenerConfigTest, BuildOutcomes) {
  struct Case {
    const char* what;
    std::string yaml;
    // Both outcomes share one string, so a build that fails where listeners were expected shows
    // its error message in the mismatch.
    std::string want;  // summary, or the error
    // Empty by default, so a case that lists no warnings also asserts that none were logged.
    std::vector<std::string> warnings = {};
  };
  const Case cases[] = {
      {"shorthands in order, zero skipped", "{port: 8080, socks-port: 0, mixed-port: 7890, max-connections: 16}",
       "mixed mixed 127.0.0.1 7890 16; http http 127.0.0.1 8080 16"},
      {"shorthands on the LAN address", "{allow-lan: true, bind-address: '*', socks-port: 1080}",
       "socks socks5 0.0.0.0 1080 256"},
      {"tproxy-port on loopback whatever the bind", "{allow-lan: true, bind-address: '*', tproxy-port: 7893}",
       "tproxy tproxy 127.0.0.1 7893 256"},
      {"top-level listener-only keys", "{firewall: {a: 1}, udp: true, udp-timeout: 5}", "",
       {warn("firewall: only meaningful under a `listeners:` tproxy entry; the top-level key is ignored \xE2\x80\x94 "
             "the `tproxy-port` shorthand always stays managed (issue #563)"),
        warn("udp: only meaningful under a `listeners:` entry (`tproxy`/`ss`); the top-level key is ignored (issue "
             "#564)"),
        warn("udp-timeout: only meaningful under a `listeners:`/`tun:` entry; the top-level key is ignored (issue "
             "#564)")}},
      {"type lower-cased", "{listeners: [{name: s, type: SOCKS5, port: 1, max-connections: 3}]}",
       "s socks5 127.0.0.1 1 3"},
      {"unknown type", "{listeners: [{name: s, type: Socks}]}",
       "unknown listener type 'socks'; expected mixed, http, socks5, tproxy, or shadowsocks"},
      {"ss alias", "{listeners: [{name: s, type: ss, cipher: c, password: p}]}", "s shadowsocks 127.0.0.1 0 256"},
      {"any-IPv4 with a port", "{listeners: [{name: a, type: http, listen: '0.0.0.0:1080'}]}",
       "a http 0.0.0.0 1080 256"},
      {"same port twice", "{listeners: [{name: a, type: http, listen: '0.0.0.0:1080', port: 1080}]}",
       "a http 0.0.0.0 1080 256"},
      {"port conflict", "{listeners: [{name: a, type: http, listen: '0.0.0.0:1080', port: 1081}]}",
       "listen '0.0.0.0:1080' port 1080 conflicts with port 1081"},
      {"address port zero keeps port", "{listeners: [{name: a, type: http, listen: '[::1]:0', port: 5}]}",
       "a http ::1 5 256"},
      {"IPv6 literal as written", "{listeners: [{name: a, type: mixed, listen: '::'}]}", "a mixed :: 0 256"},
      {"host name refused", "{listeners: [{name: a, type: http, listen: localhost}]}",
       "invalid bind address 'localhost': expected an IP literal or host:port (e.g. 127.0.0.1:0)"},
      {"host and port refused", "{listeners: [{name: a, type: http, listen: 'localhost:80'}]}",
       "invalid bind address 'localhost:80': expected an IP literal or host:port (e.g. 127.0.0.1:0)"},
      {"duplicate shorthand name", "{tproxy-port: 7893, listeners: [{name: tproxy, type: http}]}",
       "listener name 'tproxy' already defined (duplicate name, Class A per ADR-0002)"},
      {"duplicate shorthand port", "{socks-port: 1080, listeners: [{name: x, type: http, port: 1080}]}",
       "port 1080 already used by listener 'socks' (duplicate port, Class A per ADR-0002)"},
      {"port checked before name", "{mixed-port: 7890, listeners: [{name: mixed, type: http, port: 7890}]}",
       "port 7890 already used by listener 'mixed' (duplicate port, Class A per ADR-0002)"},
      {"port zero never conflicts", "{listeners: [{name: a, type: http}, {name: b, type: http}]}",
       "a http 127.0.0.1 0 256; b http 127.0.0.1 0 256"},
      // tproxy
      {"tproxy udp needs firewall off", "{listeners: [{name: t, type: tproxy, udp: true}]}",
       "listeners[t]: `udp: true` requires `firewall: false` \xE2\x80\x94 vesk does not manage UDP TPROXY "
       "rules/policy routing (managed mode only installs host TCP REDIRECT); install the UDP rules externally"},
      {"tproxy udp with firewall off", "{listeners: [{name: t, type: tproxy, udp: true, firewall: false}]}",
       "t tproxy 127.0.0.1 0 256"},
      {"tproxy udp is IPv4 only", "{listeners: [{name: t, type: tproxy, udp: true, firewall: false, listen: '::'}]}",
       "listeners[t]: `udp: true` is IPv4-only in this release \xE2\x80\x94 bind an IPv4 address (`::` resolves to "
       "IPv6/dual-stack)"},
      {"tproxy ignores the default listen", "{allow-lan: true, bind-address: '*', listeners: [{name: t, type: tproxy}]}",
       "t tproxy 127.0.0.1 0 256"},
      {"tproxy udp-timeout zero", "{listeners: [{name: t, type: tproxy, udp-timeout: 0}]}",
       "listeners[t].udp-timeout: must be at least 1 second"},
      {"tproxy udp-timeout above the ceiling",
       "{listeners: [{name: t, type: tproxy, udp: true, firewall: false, udp-timeout: 315360001}]}",
       "listeners[t].udp-timeout: 315360001s exceeds the 315360000s ceiling"},
      {"tproxy udp-timeout without udp", "{listeners: [{name: t, type: tproxy, udp-timeout: 30}]}",
       "t tproxy 127.0.0.1 0 256",
       {warn("listeners[t].udp-timeout: has no effect unless `udp: true` is set; remove it to suppress this "
             "warning")}},
      {"keys without effect elsewhere",
       "{listeners: [{name: h, type: http, firewall: true, tproxy-sni: true, udp-timeout: 5, udp: false}]}",
       "h http 127.0.0.1 0 256",
       {warn("listeners[h].firewall: only meaningful on `type: tproxy`, ignored; remove it to suppress this warning"),
        warn("listeners[h].tproxy-sni: only meaningful on `type: tproxy`, ignored; remove it to suppress this "
             "warning"),
        warn("listeners[h].udp-timeout: only meaningful on `type: tproxy`, ignored; remove it to suppress this "
             "warning"),
        warn("listeners[h].udp: only meaningful on `type: tproxy`/`shadowsocks`, ignored; remove it to suppress "
             "this warning")}},
      // shadowsocks
      {"ss without cipher", "{listeners: [{name: s, type: shadowsocks, password: p}]}",
       "listeners[s]: shadowsocks listener requires 'cipher'"},
      {"ss without password", "{listeners: [{name: s, type: shadowsocks, cipher: c}]}",
       "listeners[s]: shadowsocks listener requires 'password'"},
      {"ss obfs without mode", "{listeners: [{name: s, type: ss, cipher: c, password: p, simple-obfs: {enable: true}}]}",
       "listeners[s]: simple-obfs mode '' invalid; expected http or tls"},
      {"ss obfs mode case", "{listeners: [{name: s, type: ss, cipher: c, password: p, simple-obfs: {enable: true, mode: TLS}}]}",
       "listeners[s]: simple-obfs mode 'TLS' invalid; expected http or tls"},
      {"ss obfs off skips mode", "{listeners: [{name: s, type: ss, cipher: c, password: p, simple-obfs: {mode: x}}]}",
       "s shadowsocks 127.0.0.1 0 256"},
      {"ss unsupported keys", "{listeners: [{name: s, type: ss, cipher: c, password: p, kcp-tun: ~, mux-option: {}, shadow-tls: 1}]}",
       "s shadowsocks 127.0.0.1 0 256",
       {warn("listeners[s].shadow-tls: not supported in vesk shadowsocks listener, ignored; remove it to suppress "
             "this warning"),
        warn("listeners[s].mux-option: not supported in vesk shadowsocks listener, ignored; remove it to suppress "
             "this warning")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Built b = listener_config_build(c.yaml);
    // The error is read only when there is no result, so neither side of the result is accessed in
    // the wrong state.
    EXPECT_EQ(b.result ? summary(*b.result) : b.result.error().message, c.want);
    // Order counts as well as content. The shadowsocks case writes mux-option before shadow-tls
    // but expects the shadow-tls warning first, so the sequence does not follow the document. Its
    // null kcp-tun is treated as not set and expects no warning.
    EXPECT_EQ(b.warnings, c.warnings);
  }
}

// Checks the options that summary leaves out, and how top-level values reach the entries. The
// top-level tproxy-sni is false, entry t overrides it with true, and entry d says nothing and
// inherits it.
TEST(ListenerConfigTest, KindOptions) {
  Built b = listener_config_build(R"(
tproxy-sni: false
tproxy-port: 7893
listeners:
  - {name: t, type: tproxy, udp: true, firewall: false, udp-timeout: 30, tproxy-sni: true, listen: 10.0.0.1}
  - {name: d, type: tproxy}
  - {name: s, type: ss, cipher: aes-128-gcm, password: pw, simple-obfs: {enable: true, mode: http}, udp: false}
  - {name: u, type: ss, cipher: c, password: p}
)");
  // Has to stop the test on failure, because the following lines dereference the result.
  ASSERT_TRUE(b.result) << b.result.error().message;
  const auto& ls = *b.result;
  // The tproxy-port shorthand comes first and the four entries follow in document order, so t is
  // at index 1 and u at index 4.
  ASSERT_EQ(ls.size(), 5u);
  // std::get throws if the kind is a different one, so a wrong kind fails the test as well as a
  // wrong option. The shorthand has no place to set a timeout and expects 60 seconds.
  EXPECT_EQ(std::get<TproxyListener>(ls[0].kind), (TproxyListener{std::chrono::seconds(60), false, true, false}));
  EXPECT_EQ(std::get<TproxyListener>(ls[1].kind), (TproxyListener{std::chrono::seconds(30), true, false, true}));
  EXPECT_EQ(ls[1].listen, "10.0.0.1");
  // Entry d sets no options at all, so it must equal the shorthand's value in each field.
  EXPECT_EQ(std::get<TproxyListener>(ls[2].kind), (TproxyListener{std::chrono::seconds(60), false, true, false}));
  // For shadowsocks, udp is on unless it is turned off: entry s sets it to false, while entry u
  // leaves it out and expects true. The obfs mode is applied because enable is true; without the
  // block the value is None.
  EXPECT_EQ(std::get<ShadowsocksListener>(ls[3].kind),
            (ShadowsocksListener{"aes-128-gcm", "pw", false, ShadowsocksObfs::Http}));
  EXPECT_EQ(std::get<ShadowsocksListener>(ls[4].kind), (ShadowsocksListener{"c", "p", true, ShadowsocksObfs::None}));
}

TEST(ListenerConfigTest, ParseListenAddr) {
  struct Case {
    std::optional<std::string> text;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "none"},
      {"", "none"},
      {":9090", "0.0.0.0:9090"},
      {"[::1]:9090", "[::1]:9090"},
      {"127.0.0.1", "invalid external-controller socket address '127.0.0.1': invalid socket address syntax"},
      {"localhost:9090", "invalid external-controller socket address 'localhost:9090': invalid socket address syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("<absent>"));
    auto r = parse_listen_addr("external-controller", c.text);
    // The error is tested before the optional inside the result, so a failed parse is never
    // dereferenced. The word none marks a parse that succeeded without an address.
    EXPECT_EQ(!r ? r.error().message : *r ? (*r)->to_string() : "none", c.want);
  }
}

}  // namespace
}  // namespace vesk::config
