// parse_proxy: the common steps (name, type, dispatch), the port and server
// rules, the front-dialer refusal, the http / socks5 / direct readers, the
// fixture-type hook, and that no secret reaches an error or a warning.
#include "config/outbound/proxy_parse.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/async/task.hpp"
#include "common/outbound/plain_proxy.hpp"
#include "config/yaml/reader.hpp"
#include "config/outbound/proxy_options.hpp"
#include "config/outbound/yaml_read.hpp"
#include "proxy/builtin/direct_adapter.hpp"
#include "proxy/dialer/default_tcp_dialer.hpp"
#include "proxy/dialer/front_proxy_dialer.hpp"
#include "proxy/outbound_fakes.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"

namespace vesk::config {
namespace {

namespace asio = boost::asio;

// Turns inline YAML into a value for parse_proxy. Text that does not parse fails the test but
// still returns a default Value, so a typing mistake in a case shows up with the reader's own
// message.
yaml::Value proxy_parse_doc(std::string_view text) {
  auto v = yaml::read_document(text);
  EXPECT_TRUE(v) << v.error().message;
  return v ? *v : yaml::Value();
}

// The dialer is built on first use and then shared by the tests. Being a local static it outlives
// each call, so the returned reference stays valid and can serve as a default argument.
const proxy::TcpDialerPtr& default_dialer() {
  static const proxy::TcpDialerPtr d = std::make_shared<proxy::DefaultTcpDialer>();
  return d;
}

// An entry that builds is reported as "<built>", a text no expected error uses. A case that should
// fail but does not thus shows up as a plain mismatch.
std::string parse_error(std::string_view text, const proxy::TcpDialerPtr& dialer = default_dialer()) {
  auto r = parse_proxy(proxy_parse_doc(text), dialer, /*ipv6=*/false);
  return r ? std::string("<built>") : r.error();
}

// Returns null after recording the failure, since the check here does not stop the test. A test
// that needs the proxy for further steps has to assert that it is not null first, as the request
// test does.
common::OutboundProxyPtr proxy_parse_ok(std::string_view text, const proxy::TcpDialerPtr& dialer = default_dialer()) {
  auto r = parse_proxy(proxy_parse_doc(text), dialer, /*ipv6=*/false);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error());
  return r ? *r : nullptr;
}

struct ErrorCase {
  const char* name;
  const char* entry;
  const char* error;
};

// Runs each case with the default dialer and compares the complete error text, so a changed prefix
// or word fails the case.
void expect_errors(std::initializer_list<ErrorCase> cases) {
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_error(c.entry), c.error);
  }
}

// The rows fix the order of the checks: name, then type, then the lookup of the type. A sequence
// has no keys to find, so it reports the missing name as {} does. Types match exactly, with no
// trimming or case folding. The padded row has two spaces, one from the message and one from the
// type itself.
TEST(ParseProxy, NameThenTypeThenDispatch) {
  expect_errors({
      {"nothing: the name is read first", "{}", "missing proxy name"},
      {"not a mapping", "[a, b]", "missing proxy name"},
      {"numeric name is not converted", "{name: 123, type: http}", "missing proxy name"},
      {"null name", "{name: ~, type: http}", "missing proxy name"},
      {"Name key is case-sensitive", "{Name: a, type: http}", "missing proxy name"},
      {"no type", "{name: a}", "missing proxy type"},
      {"boolean type", "{name: a, type: true}", "missing proxy type"},
      {"upper-case type", "{name: a, type: SS}", "unsupported proxy type: SS"},
      {"no aliases: shadowsocks", "{name: a, type: shadowsocks}", "unsupported proxy type: shadowsocks"},
      {"no aliases: socks", "{name: a, type: socks}", "unsupported proxy type: socks"},
      {"no aliases: Socks5", "{name: a, type: Socks5}", "unsupported proxy type: Socks5"},
      {"no aliases: hy2", "{name: a, type: hy2}", "unsupported proxy type: hy2"},
      {"padded type", "{name: a, type: ' http'}", "unsupported proxy type:  http"},
  });
}

TEST(ParseProxy, TypesWithoutAReaderYetSayTheyAreNotAvailable) {
  // These names are known to the dispatcher but have no reader, so their error differs from that
  // of an unknown type. `server` and `port` are present to show that the refusal does not come
  // from a missing key.
  for (const char* type : {"ss", "trojan", "vless", "anytls", "hysteria2", "vmess", "snell"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(parse_error(fmt::format("{{name: a, type: {}, server: s, port: 1}}", type)),
              fmt::format("proxy type '{}' is not available in this build yet", type));
  }
}

TEST(ParseProxy, PortRule) {
  struct Case {
    const char* name;
    const char* port;
    const char* want;  // error text, or the port
  };
  // A value that is not a non-negative integer within 64 bits counts as a missing port, whatever
  // its kind. Integers that can be read are then checked against 65535 and against zero, each with
  // its own message. 0x50 is read as 80, and a tag such as !p does not change the number.
  const Case cases[] = {
      {"absent", "", "http: missing port"},
      {"quoted text", "port: \"443\",", "http: missing port"},
      {"negative", "port: -1,", "http: missing port"},
      {"float", "port: 80.0,", "http: missing port"},
      {"null", "port: ~,", "http: missing port"},
      {"beyond 64 bits", "port: 99999999999999999999999,", "http: missing port"},
      {"70000", "port: 70000,", "http: port 70000 exceeds 65535"},
      {"65536", "port: 65536,", "http: port 65536 exceeds 65535"},
      {"zero", "port: 0,", "http: port must be non-zero"},
      {"hex integer", "port: 0x50,", "80"},
      {"tagged integer", "port: !p 65535,", "65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each port snippet brings its own comma, and the filler key x keeps the mapping well formed
    // when the snippet is empty.
    const yaml::Value e = proxy_parse_doc(fmt::format("{{name: a, type: http, server: s, {} x: 1}}", c.port));
    auto p = read_port(e, "http");
    EXPECT_EQ(p ? std::to_string(*p) : p.error(), c.want);
    // The whole entry fails with the same text.
    if (!p) {
      // Only failing rows are repeated through parse_proxy, which shows that the entry passes the
      // port error on unchanged.
      EXPECT_EQ(parse_error(fmt::format("{{name: a, type: http, server: s, {} x: 1}}", c.port)), c.want);
    }
  }
  // The second argument is used as the error prefix as given, so a caller can include the entry
  // name, as in anytls[a1].
  EXPECT_EQ(read_port(proxy_parse_doc("{}"), "anytls[a1]").error(), "anytls[a1]: missing port");
}

TEST(ParseProxy, ServerMustBeText) {
  expect_errors({
      {"http absent", "{name: a, type: http, port: 1}", "http: missing server"},
      {"http numeric", "{name: a, type: http, server: 10, port: 1}", "http: missing server"},
      {"socks5 absent", "{name: a, type: socks5, port: 1}", "socks5: missing server"},
      {"socks5 list", "{name: a, type: socks5, server: [a], port: 1}", "socks5: missing server"},
      // The server is read before the port.
      {"server before port", "{name: a, type: http, port: 0}", "http: missing server"},
  });
  // Only the kind of `server` is checked, not its content. An empty text is accepted and gives the
  // address ":1".
  EXPECT_EQ(proxy_parse_ok("{name: a, type: http, server: '', port: 1}")->addr(), ":1");
  EXPECT_EQ(read_server(proxy_parse_doc("{server: x}"), "missing server").value(), "x");
}

// Refusal depends on the dialer object passed in. It must come before the option reads, otherwise
// the bad `connect-timeout` in the direct entry would be reported and the real reason would stay
// hidden.
TEST(ParseProxy, FrontProxyDialerIsRefusedBeforeAnyOtherKey) {
  auto cell = std::make_shared<common::DialerRegistryCell>();
  const proxy::TcpDialerPtr front =
      std::make_shared<proxy::FrontProxyTcpDialer>(proxy::DialerProxyRef{.front = "f", .cell = cell});
  // Invalid keys would fail the entry otherwise.
  EXPECT_EQ(parse_error("{name: d1, type: direct, connect-timeout: bad, dns: 5}", front),
            "direct[d1]: `dialer-proxy` is not supported for this proxy type (its underlying connection is not "
            "established through the pluggable TCP dialer)");
  EXPECT_TRUE(reject_front_dialer(*default_dialer(), "anytls", "a").has_value());
  // The first 40 characters are enough to show that the prefix is built from the type and the
  // entry name, here hysteria2[h].
  EXPECT_EQ(reject_front_dialer(*front, "hysteria2", "h").error().substr(0, 40),
            "hysteria2[h]: `dialer-proxy` is not supp");
  // The dialing types take the front dialer.
  EXPECT_NE(proxy_parse_ok("{name: h, type: http, server: s, port: 1}", front), nullptr);
}

TEST(ParseProxy, HttpAndSocks5Entries) {
  // The `dialer-proxy` key in the entry has no effect here, because parse_proxy works with the
  // dialer it is given. An IPv6 server is put in brackets when joined with the port, and http
  // reports no UDP support even with `udp: true`.
  auto http = proxy_parse_ok("{name: ' web ', type: http, server: '::1', port: 3128, udp: true, dialer-proxy: x}");
  EXPECT_EQ(http->name(), " web ");  // as written, not trimmed
  EXPECT_EQ(http->adapter_type(), common::AdapterType::Http);
  EXPECT_EQ(http->addr(), "[::1]:3128");
  EXPECT_FALSE(http->support_udp({}));

  // YAML tags on the name and the type are ignored, so tagged scalars still count as text.
  auto tagged = proxy_parse_ok("{name: !n tagged, type: !t http, server: s, port: 1}");
  EXPECT_EQ(tagged->name(), "tagged");

  auto tls = proxy_parse_ok("{name: t, type: socks5, server: proxy.test, port: 1080, tls: true, skip-cert-verify: true}");
  EXPECT_EQ(tls->adapter_type(), common::AdapterType::Socks5);

  struct UdpCase {
    const char* udp;
    bool want;
  };
  // For socks5 only a real boolean true enables UDP. The quoted 'true' and the number 1 both leave
  // it off, and neither is an error.
  for (const UdpCase& c : {UdpCase{"", false}, UdpCase{"udp: true,", true}, UdpCase{"udp: 'true',", false},
                           UdpCase{"udp: 1,", false}}) {
    SCOPED_TRACE(c.udp);
    EXPECT_EQ(proxy_parse_ok(fmt::format("{{name: s, type: socks5, server: s, port: 1, {} x: 1}}", c.udp))->support_udp({}),
              c.want);
  }

  // Credentials come as a pair or not at all. The numeric password 1234 is not text, so it counts
  // as unset and the entry fails as if only the user were given.
  expect_errors({
      {"http user alone", "{name: a, type: http, server: s, port: 1, username: u}",
       "http: both 'username' and 'password' must be set, or neither"},
      {"http numeric password", "{name: a, type: http, server: s, port: 1, username: u, password: 1234}",
       "http: both 'username' and 'password' must be set, or neither"},
      {"socks5 password alone", "{name: a, type: socks5, server: s, port: 1, password: p}",
       "socks5: both 'username' and 'password' must be set, or neither"},
  });
  EXPECT_NE(proxy_parse_ok("{name: a, type: socks5, server: s, port: 1, username: u, password: p}"), nullptr);
}

TEST(ParseProxy, HttpHeadersCap) {
  // Adds 65 headers, one above the cap. The two closing braces end the header mapping and the
  // entry, and the error names the entry as http[h1].
  std::string many = "{name: h1, type: http, server: s, port: 1, headers: {";
  for (int i = 0; i < 65; ++i) many += fmt::format("h{}: v, ", i);
  EXPECT_EQ(parse_error(many + "}}"), "http[h1]: headers has 65 entries (max 64)");
}

// What an http entry's adapter sends: its credentials and the text headers,
// in order, with the other pairs skipped.
class HttpEntryRequest : public vesk::test::AsyncTest {};

TEST_F(HttpEntryRequest, CredentialsAndTextHeadersReachTheConnectHead) {
  // The test keeps the concrete fake to look at its dials and server ends, and hands the same
  // object to the parser through the interface pointer.
  auto dialer = std::make_shared<proxy::test::PipeDialer>();
  const proxy::TcpDialerPtr d = dialer;
  auto out = proxy_parse_ok(
      "{name: h, type: http, server: proxy.test, port: 3128, username: u, password: p,"
      " headers: {X-A: b, X-Num: 1, 2: c, X-B: d}}",
      d);
  ASSERT_NE(out, nullptr);
  common::Metadata m;
  m.host = common::ShortText("example.com");
  m.destinationPort = 443;
  common::DialContext ctx;
  // This is the exact head the proxy should receive. X-Num is missing because its value is a
  // number, and the pair with key 2 because its key is one; X-A and X-B keep their written order.
  // The length of this text also tells the server side how many bytes to read.
  const std::string want =
      "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
      "Proxy-Authorization: Basic dTpw\r\nX-A: b\r\nX-B: d\r\n\r\n";
  std::string request;
  // Plays the proxy. It starts before anything is dialed, so it keeps posting itself to the
  // executor until the fake dialer has a server end. Its inputs are parameters and not captures,
  // because a coroutine copies parameters into its frame while captures stay in the lambda object.
  auto server = [](proxy::test::PipeDialer* dialer, std::size_t n, std::string* seen,
                   asio::any_io_executor ex) -> asio::awaitable<void> {
    while (dialer->servers.empty()) co_await asio::post(ex, asio::use_awaitable);
    auto& s = *dialer->servers.back();
    *seen = proxy::test::text_of(co_await vesk::test::read_exact(s, n));
    // The dial waits for the proxy's answer to CONNECT, so without this reply dial_tcp would not
    // complete.
    co_await vesk::test::write_all(s, proxy::test::bytes_of("HTTP/1.1 200 OK\r\n\r\n"));
  };
  // The server task has to be running before the dial, since dial_tcp needs its answer. Both use
  // the same executor, so they take turns while run drives it.
  auto task = common::spawn(io_.get_executor(), server(dialer.get(), want.size(), &request, io_.get_executor()));
  auto stream = run(out->dial_tcp(m, ctx));
  // Joining before the checks makes sure the server has finished with the request text and the
  // dialer, both of which it reaches through raw pointers.
  run(task.join());
  ASSERT_TRUE(stream) << stream.error().to_string();
  EXPECT_EQ(request, want);
  // There is exactly one dial and it goes to the proxy at port 3128, not to example.com, which
  // appears only inside the CONNECT head.
  ASSERT_EQ(dialer->dials.size(), 1u);
  EXPECT_EQ(dialer->dials[0].host, "proxy.test");
  EXPECT_EQ(dialer->dials[0].port, 3128);
}

TEST(ParseProxy, DirectEntries) {
  // Keys that other proxy types use do not make a direct entry fail, as `server` and
  // `skip-cert-verify` show here.
  auto plain = proxy_parse_ok("{name: my-direct, type: direct, skip-cert-verify: true, server: ignored}");
  // Registered under the entry's name, but the adapter answers DIRECT.
  EXPECT_EQ(plain->name(), "DIRECT");
  EXPECT_EQ(plain->adapter_type(), common::AdapterType::Direct);

  // The time-out range includes both ends, 0 and 315360000. `dns` takes one text or a list, and an
  // address may stand without a port. An IPv6 address needs brackets only when a port follows.
  for (const char* ok : {"connect-timeout: 315360000", "connect-timeout: 0", "dns: 192.0.2.1",
                         "dns: ['198.51.100.7:5353', '[2001:db8::1]:53']", "dns: '::1'"}) {
    SCOPED_TRACE(ok);
    EXPECT_NE(proxy_parse_ok(fmt::format("{{name: d, type: direct, {}}}", ok)), nullptr);
  }
  // 315360001 is one second above the ceiling. Host names are refused as dns entries with or
  // without a port, and one bad item fails the whole list even after a good one. The long IPv6 row
  // already has eight groups beside its ::, so it is not an address, and without brackets no port
  // can be split off.
  expect_errors({
      {"ceiling", "{name: d, type: direct, connect-timeout: 315360001}",
       "direct[d]: connect-timeout 315360001s exceeds the 315360000s ceiling"},
      {"text time-out", "{name: d, type: direct, connect-timeout: 5s}",
       "direct[d]: connect-timeout must be a non-negative integer (seconds)"},
      {"negative time-out", "{name: d, type: direct, connect-timeout: -1}",
       "direct[d]: connect-timeout must be a non-negative integer (seconds)"},
      {"host name", "{name: d, type: direct, dns: dns.example}",
       "direct[d]: dns entry 'dns.example' is not a valid IP or host:port"},
      {"host name with port", "{name: d, type: direct, dns: ['1.1.1.1', 'dns.example:53']}",
       "direct[d]: dns entry 'dns.example:53' is not a valid IP or host:port"},
      {"bare IPv6 with port", "{name: d, type: direct, dns: '2001:db8::1:53:53:53:53:53'}",
       "direct[d]: dns entry '2001:db8::1:53:53:53:53:53' is not a valid IP or host:port"},
      {"empty list", "{name: d, type: direct, dns: []}", "direct[d]: dns list is empty"},
      {"number in list", "{name: d, type: direct, dns: ['1.1.1.1', 53]}", "direct[d]: dns entries must be strings"},
      {"number", "{name: d, type: direct, dns: 53}", "direct[d]: dns must be a string or list of strings"},
      {"mapping", "{name: d, type: direct, dns: {a: b}}", "direct[d]: dns must be a string or list of strings"},
  });
}

// A fixture reader stands in for a type while the scope lives.
TEST(ParseProxy, FixtureTypes) {
  // Receives what the fixture reader was given. The lambda holds it through a shared pointer
  // copied by value, so the test and the reader look at the same object and neither can outlive
  // it.
  struct Seen {
    std::string name;
    bool ipv6 = false;
  };
  auto seen = std::make_shared<Seen>();
  {
    // Registers a reader for a new type name until the end of this block. It records the common
    // fields it receives and can be made to fail through a key of the entry, which shows that the
    // reader sees the entry's own mapping.
    ScopedProxyType fixture("fixture", [seen](const ProxyEntry& e) -> ProxyReadResult {
      seen->name = e.name;
      seen->ipv6 = e.ipv6;
      if (read_flag(e.map, "fail")) return std::unexpected(std::string("fixture failed"));
      return std::make_unique<proxy::DirectAdapter>(common::AdapterType::Direct, proxy::DirectOptions{});
    });
    // `ss` is a name the dispatcher already knows. While this object lives, the fixture reader
    // takes the place of the usual refusal.
    ScopedProxyType ss("ss", [](const ProxyEntry&) -> ProxyReadResult {
      return std::unexpected(std::string("fixture ss"));
    });
    // Calls parse_proxy directly because the helpers pass ipv6 as false, and a true value is
    // needed to see that it reaches the reader.
    auto r = parse_proxy(proxy_parse_doc("{name: f1, type: fixture}"), default_dialer(), /*ipv6=*/true);
    ASSERT_TRUE(r);
    // The reader returns a bare DirectAdapter, so finding a PlainProxy here shows that parse_proxy
    // does the wrapping.
    EXPECT_NE(dynamic_cast<common::PlainProxy*>(r->get()), nullptr);
    EXPECT_EQ(seen->name, "f1");
    EXPECT_TRUE(seen->ipv6);
    // An error from a reader comes back word for word, with no type or name added in front.
    EXPECT_EQ(parse_error("{name: f2, type: fixture, fail: true}"), "fixture failed");
    EXPECT_EQ(parse_error("{name: f3, type: ss}"), "fixture ss");
  }
  // Both registrations ended with the block. The new name is unknown again, and `ss` returns to
  // its earlier refusal.
  EXPECT_EQ(parse_error("{name: f1, type: fixture}"), "unsupported proxy type: fixture");
  EXPECT_EQ(parse_error("{name: f3, type: ss}"), "proxy type 'ss' is not available in this build yet");
}

// Every error path runs with credentials set to a marker; neither the error
// nor any log line may carry it.
TEST(ParseProxy, SecretsStayOutOfErrorsAndWarnings) {
  constexpr std::string_view kMarker = "S3CRET-MARKER";
  // The index {0} puts the same marker under seven keys, so one search finds a leak from any of
  // them.
  const std::string secrets = fmt::format(
      "password: {0}, uuid: {0}, psk: {0}, obfs-password: {0}, private-key: {0}, auth-str: {0}, token: {0}", kMarker);
  // The first bodies stop parse_proxy at different steps while the secrets sit beside the failing
  // key. The mux bodies put the marker inside the rejected value itself, in a list or a nested
  // mapping, where the error may name only the kind. With `statistic` the warning may name the key
  // but not its value.
  const std::vector<std::string> bodies = {
      "",                                             // missing name
      "name: a",                                      // missing type
      "name: a, type: nope",                          // unsupported type
      "name: a, type: ss",                            // not available yet
      "name: a, type: http",                          // missing server
      "name: a, type: http, server: s",               // missing port
      "name: a, type: http, server: s, port: 70000",  // port range
      "name: a, type: http, server: s, port: 0",
      "name: a, type: socks5, server: s, port: 1, username: ~",  // password without user
      "name: a, type: http, server: s, port: 1",                 // builds; password without user fails
      "name: a, type: direct, connect-timeout: x",
      "name: a, type: direct, dns: host.example",
      "name: a, type: direct, dns: [1]",
      "name: a, type: direct, connect-timeout: 315360001",
      // Shared option readers: the mux texts render the values they got.
      "name: a, smux: [S3CRET-MARKER]",
      "name: a, smux: {enabled: true, protocol: {password: S3CRET-MARKER}}",
      "name: a, smux: {enabled: {uuid: S3CRET-MARKER}}",
      "name: a, smux: {enabled: true, max-streams: [S3CRET-MARKER]}",
      "name: a, mux: {}, smux: {enabled: true, max-connections: 0, max-streams: 0, statistic: S3CRET-MARKER}",
      "name: a, tls: true, xhttp-opts: {x-padding-bytes: 5-4}",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    // The three inner placeholders take the body, a separator and the secrets. For an empty body
    // the separator is empty too, because a leading comma would not be valid YAML.
    const yaml::Value e = proxy_parse_doc(fmt::format("{{{}{}{}}}", body, body.empty() ? "" : ", ", secrets));
    vesk::test::LogCapture log;
    std::vector<std::string> out;
    // Each entry goes through all four readers whatever the earlier ones returned. Failing is not
    // required: a reader that succeeds adds no text, and only collected errors and log lines are
    // searched.
    if (auto r = parse_proxy(e, default_dialer(), false); !r) out.push_back(r.error());
    if (auto r = parse_mux_options("a", e); !r) out.push_back(r.error());
    if (auto r = read_xhttp_opts(e); !r) out.push_back(r.error());
    if (auto r = read_h2_opts(e, "a"); !r) out.push_back(r.error());
    for (const std::string& line : log.events()) out.push_back(line);
    for (const std::string& text : out) EXPECT_EQ(text.find(kMarker), std::string::npos) << text;
  }
}

// The one renderer of found values names only the kind under a secret key.
TEST(RenderGot, SecretKeysHideTheValue) {
  struct Case {
    const char* key;
    yaml::Value value;
    const char* want;
  };
  // Under a secret key the kind is still named, so a wrong type can be diagnosed without showing
  // the value. The key match ignores case, as `Password` shows, and `authority` is rendered in
  // full although it begins like `auth-str`. Sequences and mappings are named by kind under
  // ordinary keys as well.
  const Case cases[] = {
      {"enabled", yaml::Value::string("yes"), "string \"yes\""},
      {"max-streams", yaml::Value::integer(-1), "integer `-1`"},
      {"protocol", yaml::Value::boolean(true), "boolean `true`"},
      {"smux", yaml::Value::sequence(), "sequence"},
      {"smux", yaml::Value::mapping(), "map"},
      {"smux", yaml::Value::null(), "unit value"},
      {"password", yaml::Value::string("hunter2"), "string (value hidden)"},
      {"Password", yaml::Value::integer(1234), "integer (value hidden)"},
      {"uuid", yaml::Value::string("x"), "string (value hidden)"},
      {"psk", yaml::Value::string("x"), "string (value hidden)"},
      {"obfs-password", yaml::Value::string("x"), "string (value hidden)"},
      {"auth-str", yaml::Value::string("x"), "string (value hidden)"},
      {"private-key", yaml::Value::string("x"), "string (value hidden)"},
      {"authority", yaml::Value::string("x"), "string \"x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(render_got(c.key, c.value), c.want);
  }
}

TEST(ReadingRules, TypedReads) {
  const yaml::Value e = proxy_parse_doc(
      "{text: a, num: 5, qnum: '5', neg: -5, flt: 5.0, yes: true, tyes: 'true', one: 1,"
      " map: {a: 1}, list: [1], tagged: !t 7, 3: three, big: 18446744073709551616, max: 18446744073709551615}");
  EXPECT_EQ(read_text(e, "text"), "a");
  // Reads do not convert between kinds, so a number is not returned as text. The caller gets the
  // same empty result as for an absent key.
  EXPECT_EQ(read_text(e, "num"), std::nullopt);
  EXPECT_EQ(read_text(e, "3"), std::nullopt);  // string keys only
  EXPECT_EQ(read_uint(e, "num"), 5u);
  EXPECT_EQ(read_uint(e, "tagged"), 7u);
  // 'big' is 2^64, one above the largest 64-bit value, and must come back empty instead of
  // wrapping to 0. 'max' is 2^64 - 1 and still fits. 5.0 is a float and is refused although its
  // value is whole.
  for (const char* k : {"qnum", "neg", "flt", "big", "missing"}) EXPECT_EQ(read_uint(e, k), std::nullopt) << k;
  EXPECT_EQ(read_uint(e, "max"), 18446744073709551615u);
  EXPECT_TRUE(read_flag(e, "yes"));
  // A flag that is absent and one of the wrong kind both read as false, so a caller cannot tell
  // them apart and gets no error.
  for (const char* k : {"tyes", "one", "missing"}) EXPECT_FALSE(read_flag(e, k)) << k;
  EXPECT_NE(read_mapping(e, "map"), nullptr);
  // A value of the wrong kind gives a null pointer, so callers have to check the result before
  // using it.
  EXPECT_EQ(read_mapping(e, "list"), nullptr);
  EXPECT_NE(read_list(e, "list"), nullptr);
  EXPECT_EQ(read_list(e, "map"), nullptr);
  // A sequence holding the item a has no key a, so the lookup finds nothing. The entry [a, b]
  // reports a missing name for the same reason.
  EXPECT_EQ(read_text(proxy_parse_doc("[a]"), "a"), std::nullopt);
}

}  // namespace
}  // namespace vesk::config
