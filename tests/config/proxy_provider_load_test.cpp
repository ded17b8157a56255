/*
 * Takes a proxy provider from YAML text to installed nodes and checks the node list, the returned
 * error and the logged warnings. Documents reach a provider in a temporary home directory either
 * directly through install() or through a fake download callback, whose shared state the tests
 * change between loads. Table tests cover document shapes, filters, front proxies and the plugin
 * gate. The later tests run sequences in which a step relies on the nodes, timestamp or cache file
 * left by earlier ones, so their order matters. A log capture has to exist before the call whose
 * warnings it checks.
 */
#include "config/proxy_provider_load.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/outbound/name_filter.hpp"
#include "config/outbound/proxy_parse.hpp"
#include "config/yaml/reader.hpp"
#include "proxy/dialer/default_tcp_dialer.hpp"
#include "proxy/group/relay_group.hpp"
#include "raw_config_fixture.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vesk::config {
namespace {

namespace fs = std::filesystem;
using common::ContextError;
using Names = std::vector<std::string>;

// Builds one item of a YAML block sequence, so concatenated results form a bare list. `extra` is
// pasted inside the braces and must bring its own leading comma: `, dialer-proxy: f1` ends up
// right after `port: 8080`. The name is put in single quotes without escaping, so it must not
// contain one.
std::string node(std::string_view name, std::string_view type = "http", std::string_view extra = "") {
  return fmt::format("- {{name: '{}', type: {}, server: 127.0.0.1, port: 8080{}}}\n", name, type, extra);
}

// Copies the names under a shared lock, so the caller compares a snapshot. Order and duplicates
// are kept, which lets a case expect "x,y,x".
Names names_of(const proxy::ProviderMembers& list) {
  std::shared_lock lock(list.mutex);
  Names out;
  for (const auto& p : list.proxies) out.emplace_back(p->name());
  return out;
}

// One download the fake serves: a body or an error.
struct Served {
  // Raw bytes, not necessarily valid UTF-8; one test serves a lone 0xFF.
  std::string body;
  // While set, this wins over `body`, so a test must reset it before a body is served again.
  std::optional<std::string> error;
};

class ProviderLoad : public test::AsyncTest {
 protected:
  test::TempDir tmp{"vesk-provider-load"};
  // Canonical because tests build paths from it and compare them as text with error messages. It
  // is initialised from `tmp` and so has to be declared after it.
  fs::path home = fs::canonical(tmp.path());
  common::DialerRegistryCellPtr registry = std::make_shared<common::DialerRegistryCell>();
  std::shared_ptr<Served> served = std::make_shared<Served>();
  // Number of callback calls, failed downloads included.
  std::shared_ptr<int> downloads = std::make_shared<int>(0);

  // provider: "p" built from the flow mapping `body`.
  ProxyProviderPtr provider(std::string_view body, bool strict = false) {
    // The doubled braces are fmt escapes: the body `{type: file, path: p.yaml}` becomes
    // `proxy-providers: {p: {type: file, path: p.yaml}}`.
    auto raw = parse_ok(fmt::format("proxy-providers: {{p: {}}}\n", body));
    auto built = build_proxy_provider("p", raw.proxy_providers->at("p"), home, false, strict, registry);
    // EXPECT does not stop the test, so a failed build goes on to return null.
    EXPECT_TRUE(built) << (built ? "" : built.error());
    return built ? *built : nullptr;
  }

  ProviderLoadEnv env() {
    ProviderLoadEnv e;
    // The captures copy the shared pointers, so changes a test makes to `*served` after env()
    // still show in the next download. The coroutine reads them through the closure object, which
    // therefore has to outlive it.
    e.get = [served = served, downloads = downloads](std::string, std::vector<HttpHeader>, common::OutboundProxyPtr)
        -> boost::asio::awaitable<std::expected<ByteBuffer, ContextError>> {
      // Counted before the error check, so a refused download counts too.
      ++*downloads;
      if (served->error) co_return std::unexpected(ContextError(*served->error));
      ByteBuffer b;
      b.reserve(served->body.size());
      // Bytes are copied into the reserved tail first and committed afterwards. An empty body
      // skips the copy, since memcpy must not be given a null pointer even for zero bytes.
      if (!served->body.empty()) std::memcpy(b.tail().data(), served->body.data(), served->body.size());
      b.commit(served->body.size());
      co_return b;
    };
    return e;
  }

  // Runs the install coroutine to its end. The result is true when the document was installed,
  // false when it was skipped as unchanged, or an error text. `fresh` tells a downloaded document
  // from one read out of the cache.
  ProviderLoadResult install(const ProxyProviderPtr& p, std::string text, bool fresh = true) {
    return run(install_provider_document(p, std::move(text), fresh));
  }

  // Keeps the order of the log and drops other levels, so tests can compare the whole list
  // exactly.
  static Names warnings(const test::LogCapture& log) {
    Names out;
    for (const auto& e : log.events())
      if (e.starts_with("WARN ")) out.push_back(e);
    return out;
  }
};

// The document shapes, the node filters, the front-proxy precedence and the
// node failures: what gets installed, the error, and the warnings.
TEST_F(ProviderLoad, InstallTable) {
  const std::string kFail = "WARN vesk_config::proxy_provider: failed to parse proxy provider=p ";
  // A successful case reads as names, a bar, then fronts. With f1 on the node, f2 on the provider
  // and f3 in the override, the result is "a|f3"; an empty override removes the front and gives
  // "a|". In lenient mode a bad node is dropped with a warning and the rest are installed, while
  // strict mode turns the same fault into an error for the whole document.
  const struct {
    const char* label;
    const char* settings;
    std::string document;
    bool strict;
    std::string want;  // "error: ..." or the node names, then "|" and the dialer-proxy names
    Names warnings;
  } cases[] = {
      {"bare list", "{type: file, path: p.yaml}", node("a") + node("b", "socks5"), false, "a,b|", {}},
      {"proxies key", "{type: file, path: p.yaml}", "proxies:\n  " + node("a"), false, "a|", {}},
      {"proxies null", "{type: file, path: p.yaml}", "proxies: ~\n", false, "|", {}},
      {"empty document", "{type: file, path: p.yaml}", "", false, "|", {}},
      {"proxies a number", "{type: file, path: p.yaml}", "proxies: 5\n", false,
       "error: provider content is not a proxy list: invalid type: integer `5`, expected a sequence", {}},
      {"malformed", "{type: file, path: p.yaml}", "proxies: [a\n", false, "error: provider YAML is malformed: ", {}},
      {"too deep", "{type: file, path: p.yaml}", std::string(200, '['), false,
       "error: provider YAML exceeds the nesting-depth limit", {}},
      {"same names kept in order", "{type: file, path: p.yaml}", node("x") + node("y") + node("x", "socks5"), false,
       "x,y,x|", {}},
      {"filters and exclude-type", "{type: file, path: p.yaml, filter: '^HK', exclude-type: [ss]}",
       node("HK-1", "SS") + node("HK-2") + node("US-1"), false, "HK-2|", {}},
      {"exclude-filter", "{type: file, path: p.yaml, exclude-filter: '2$'}", node("a1") + node("a2"), false, "a1|",
       {}},
      {"self front lenient", "{type: file, path: p.yaml}", node("a", "http", ", dialer-proxy: a") + node("b"), false,
       "b|", {kFail + "proxy=a error=`dialer-proxy` points to the node itself"}},
      {"self front strict", "{type: file, path: p.yaml}", node("a", "http", ", dialer-proxy: a") + node("b"), true,
       "error: node 'a' failed to parse (strict mode): `dialer-proxy` points to the node itself", {}},
      {"node's own front", "{type: file, path: p.yaml}", node("a", "http", ", dialer-proxy: ' f1 '") + node("b"),
       false, "a,b|f1", {}},
      {"provider front beats the node's", "{type: file, path: p.yaml, dialer-proxy: f2}",
       node("a", "http", ", dialer-proxy: f1") + node("b"), false, "a,b|f2", {}},
      {"override beats both", "{type: file, path: p.yaml, dialer-proxy: f2, override: {dialer-proxy: f3}}",
       node("a", "http", ", dialer-proxy: f1"), false, "a|f3", {}},
      {"empty override: no front", "{type: file, path: p.yaml, override: {dialer-proxy: ''}}",
       node("a", "http", ", dialer-proxy: f1"), false, "a|", {}},
      {"blank own front fails even when overridden", "{type: file, path: p.yaml, dialer-proxy: f2}",
       node("a", "http", ", dialer-proxy: '  '") + node("b", "http", ", dialer-proxy: [x]"), false, "|",
       {kFail + "proxy=a error=malformed `dialer-proxy` value \xE2\x80\x94 expected a proxy/group name",
        kFail + "proxy=b error=malformed `dialer-proxy` value \xE2\x80\x94 expected a proxy/group name"}},
      {"empty own front: none", "{type: file, path: p.yaml}", node("a", "http", ", dialer-proxy: ''"), false, "a|",
       {}},
      {"unknown type lenient", "{type: file, path: p.yaml}", node("a", "nope") + node("b"), false, "b|",
       {kFail + "proxy=a error=unsupported proxy type: nope"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new provider for each case, so its timestamp starts at 0 and no earlier document can make
    // the install a no-op.
    auto p = provider(c.settings, c.strict);
    ASSERT_TRUE(p);
    // Created after the provider, so warnings from building it stay out of the comparison.
    test::LogCapture log;
    auto r = install(p, c.document);
    std::string got;
    if (!r) {
      got = "error: " + r.error();
      // An expected text ending in ": " is only a prefix, because the rest is the YAML parser's
      // own message. The "malformed" case relies on this: the actual error is cut to the length of
      // the expected one.
      if (std::string_view(c.want).ends_with(": ")) got = got.substr(0, c.want.size());
      // A failed first install must leave the timestamp at 0.
      EXPECT_EQ(p->updated_at(), 0u);
    } else {
      // An empty document is a success with no nodes and no fronts, which prints as "|".
      got = fmt::format("{}|{}", fmt::join(names_of(*p->nodes()), ","), fmt::join(p->dialer_proxy_names(), ","));
      EXPECT_TRUE(*r);
      EXPECT_NE(p->updated_at(), 0u);
    }
    EXPECT_EQ(got, c.want);
    // Compared exactly, so a case with an empty list also proves that nothing was warned about.
    EXPECT_EQ(warnings(log), c.warnings);
  }
}

// A node that cannot take an injected front (direct refuses one) is parsed
// plainly and wrapped so that its dials still go through the front.
TEST_F(ProviderLoad, FrontThatCannotBeInjectedFallsBackToTheWrapper) {
  auto p = provider("{type: file, path: p.yaml}");
  test::LogCapture log;
  auto r = install(p, "- {name: d, type: direct, dialer-proxy: f}\n");
  ASSERT_TRUE(r) << r.error();
  auto nodes = p->nodes()->proxies;
  ASSERT_EQ(nodes.size(), 1u);
  // The cast gives null for a plain direct node, hence the assertion before the front is read.
  const auto* wrapper = dynamic_cast<const proxy::DialerProxyWrapper*>(nodes[0].get());
  ASSERT_NE(wrapper, nullptr);
  EXPECT_EQ(wrapper->front().front, "f");
  // The front's name is recorded for the provider even though it was applied by wrapping.
  EXPECT_EQ(p->dialer_proxy_names(), Names{"f"});
  const Names w = warnings(log);
  ASSERT_EQ(w.size(), 1u);
  // Only the beginning is compared; the reason for the refusal follows `error=`.
  EXPECT_TRUE(w[0].starts_with("WARN vesk_config::proxy_provider: cannot inject dialer-proxy 'f'; falling back to "
                               "the relay-based wrapper provider=p proxy=d error="))
      << w[0];
}

// The gate compares the type as the parser dispatches it: only "ss" exactly
// is Shadowsocks; built-in plugins always pass.
TEST(ProviderPluginGate, Table) {
  // A stub reader that always fails, registered under "ss" for this scope. Every case therefore
  // ends in an error whose text shows how far the node got: the refusal means the gate stopped it,
  // "ss reader reached" means it passed, and "unsupported proxy type" means no reader has that
  // spelling.
  ScopedProxyType ss("ss", [](const ProxyEntry& e) -> ProxyReadResult {
    return std::unexpected(fmt::format("ss reader reached for {}", e.name));
  });
  const std::string kRefused =
      "ss[n]: external SIP003 plugin 'my-plugin' is not allowed on provider-sourced nodes \xE2\x80\x94 it spawns a "
      "local executable selected by remote content (issue #513); set the provider's `allow-external-plugin: true` to "
      "opt in";
  // Both comparisons respect case. `SS` is not held back by the gate but then finds no reader, and
  // `OBFS` is refused as external although `obfs` passes. An empty plugin name counts as no
  // plugin.
  const struct {
    const char* node;
    bool allow;
    std::string want;
  } cases[] = {
      {"{name: n, type: ss, plugin: my-plugin}", false, kRefused},
      {"{name: n, type: ss, plugin: my-plugin}", true, "ss reader reached for n"},
      {"{name: n, type: ss, plugin: obfs}", false, "ss reader reached for n"},
      {"{name: n, type: ss, plugin: v2ray-plugin}", false, "ss reader reached for n"},
      {"{name: n, type: ss, plugin: ''}", false, "ss reader reached for n"},
      {"{name: n, type: ss}", false, "ss reader reached for n"},
      {"{name: n, type: SS, plugin: my-plugin}", false, "unsupported proxy type: SS"},
      {"{name: n, type: shadowsocks, plugin: my-plugin}", false, "unsupported proxy type: shadowsocks"},
      {"{name: n, type: ss, plugin: OBFS}", false,
       "ss[n]: external SIP003 plugin 'OBFS' is not allowed on provider-sourced nodes \xE2\x80\x94 it spawns a local "
       "executable selected by remote content (issue #513); set the provider's `allow-external-plugin: true` to opt "
       "in"},
  };
  const proxy::TcpDialerPtr dialer = std::make_shared<proxy::DefaultTcpDialer>();
  for (const auto& c : cases) {
    // The parsed document is dereferenced unchecked, so each `node` text must be valid YAML.
    auto r = parse_provider_node(*yaml::read_document(c.node), false, c.allow, dialer);
    ASSERT_FALSE(r) << c.node;
    EXPECT_EQ(r.error(), c.want) << c.node << " allow=" << c.allow;
  }
}

// Repeating a document under the same strict flag must change nothing. Changing the flag makes the
// same text count as new, because strict mode can reject nodes that lenient mode merely drops.
TEST_F(ProviderLoad, SameTextIsNotInstalledTwiceUnlessStrictChanged) {
  auto p = provider("{type: http, url: 'http://provider.test/p.yaml', path: cache/p.yaml}");
  const fs::path cache = home / "cache/p.yaml";
  const std::string doc = node("a") + node("b");
  ASSERT_EQ(install(p, doc), ProviderLoadResult(true));
  // The test never creates the `cache` directory, so the install has to.
  ASSERT_TRUE(fs::exists(cache));
  struct stat st{};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  // The mask keeps only the permission bits: read and write for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Removing the file and setting the timestamp to 7 make side effects visible: a skipped install
  // must neither bring the file back nor change the 7.
  fs::remove(cache);
  p->set_updated_at(7);
  EXPECT_EQ(install(p, doc), ProviderLoadResult(false));
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_EQ(p->updated_at(), 7u);
  p->set_strict(true);
  EXPECT_EQ(install(p, doc), ProviderLoadResult(true));
  EXPECT_TRUE(fs::exists(cache));
  EXPECT_NE(p->updated_at(), 7u);
  // A document from the cache is not written back.
  fs::remove(cache);
  // The text is new, so the install goes ahead, and only `fresh` being false explains why no file
  // appears.
  EXPECT_EQ(install(p, node("c"), /*fresh=*/false), ProviderLoadResult(true));
  EXPECT_FALSE(fs::exists(cache));
}

TEST_F(ProviderLoad, StrictFailureKeepsThePreviousNodes) {
  auto p = provider("{type: file, path: p.yaml}", true);
  ASSERT_TRUE(install(p, node("old")));
  std::string doc;
  // The broken node is the seventh of ten, with good ones on both sides. The error must name n6,
  // and n0 to n5 must not be left behind as a partial install.
  for (int i = 0; i < 10; ++i) doc += node(fmt::format("n{}", i), i == 6 ? "broken" : "http");
  auto r = install(p, doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "node 'n6' failed to parse (strict mode): unsupported proxy type: broken");
  EXPECT_EQ(names_of(*p->nodes()), Names{"old"});
}

// Groups see the new nodes through their own filters as soon as the install
// returns; a view whose group is gone is dropped.
TEST_F(ProviderLoad, MemberViewsFollowTheInstall) {
  auto p = provider("{type: file, path: p.yaml}");
  NameFilters hk;
  hk.filter = *compile_name_filter("filter", std::string("^HK"));
  NameFilters socks;
  socks.exclude_types = {"http"};
  auto hk_view = p->member_view(hk);
  auto socks_view = p->member_view(socks);
  // Released before the install, so two of the three views remain to be counted afterwards.
  auto gone_view = p->member_view(hk);
  gone_view.reset();
  // HK-1 is http and the other two are socks5. The name filter keeps HK-1 and HK-2, while
  // excluding http keeps US-1 and HK-2. Both views were taken while the provider was empty, so
  // they must be refilled in place.
  ASSERT_TRUE(install(p, node("HK-1") + node("US-1", "socks5") + node("HK-2", "socks5")));
  EXPECT_EQ(names_of(*hk_view), (Names{"HK-1", "HK-2"}));
  EXPECT_EQ(names_of(*socks_view), (Names{"US-1", "HK-2"}));
  EXPECT_EQ(p->member_views().size(), 2u);
  socks_view.reset();
  ASSERT_TRUE(install(p, node("HK-3")));
  EXPECT_EQ(names_of(*hk_view), Names{"HK-3"});
  EXPECT_EQ(p->member_views().size(), 1u);
}

// The HTTP loads: the cache fallback of the initial load, the refresh that
// fails and keeps the nodes, and the download-proxy flag at every fetch.
TEST_F(ProviderLoad, HttpLoadsAndCacheFallback) {
  auto p = provider("{type: http, url: 'http://provider.test/p.yaml', path: p.yaml}");
  const fs::path cache = home / "p.yaml";
  served->body = node("fresh");
  ASSERT_EQ(run(initial_proxy_provider_fetch(p, env())), ProviderLoadResult(true));
  EXPECT_EQ(names_of(*p->nodes()), Names{"fresh"});
  {
    std::ifstream in(cache);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The cache holds exactly the bytes that were downloaded.
    EXPECT_EQ(text, served->body);
  }

  // Server down: the refresh fails and keeps the nodes.
  served->error = "connect failed";
  test::LogCapture log;
  // The cache file from the first load still exists, yet a refresh returns the download error
  // instead of falling back to it.
  auto refreshed = run(load_proxy_provider(p, env()));
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error(), "connect failed");
  EXPECT_TRUE(
      log.contains("WARN vesk_config::proxy_provider: proxy-provider refresh failed provider=p error=connect failed"));
  EXPECT_EQ(names_of(*p->nodes()), Names{"fresh"});

  // A new provider object over the same cache starts from it; the cache is
  // not rewritten.
  {
    // The cached node gets a different name, so the next check can tell the file's content from
    // what was downloaded earlier.
    std::ofstream out(cache);
    out << node("cached");
  }
  const auto before = fs::last_write_time(cache);
  auto q = provider("{type: http, url: 'http://provider.test/p.yaml', path: p.yaml}");
  // `served->error` is still set, so this load can succeed only through the cache.
  ASSERT_EQ(run(initial_proxy_provider_fetch(q, env())), ProviderLoadResult(true));
  EXPECT_EQ(names_of(*q->nodes()), Names{"cached"});
  EXPECT_EQ(fs::last_write_time(cache), before);
  EXPECT_TRUE(log.contains(
      "WARN vesk_config::proxy_provider: HTTP provider fetch failed, trying cache provider=p error=connect failed"));

  fs::remove(cache);
  // With the download failing and the file removed, the returned error describes the missing
  // cache, not the connection.
  auto none = run(initial_proxy_provider_fetch(q, env()));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with(fmt::format("proxy-provider 'p': no cache at \"{}\": ", cache.string())))
      << none.error();

  served->error.reset();
  // 0xFF can never start a UTF-8 sequence, so validation fails at index 0.
  served->body = "\xFF";
  auto bad = run(load_proxy_provider(q, env()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "response body is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST_F(ProviderLoad, FetchFailures) {
  auto memory = provider("{type: http, url: 'http://provider.test/p.yaml'}");
  if (const auto* h = std::get_if<HttpSource>(&memory->settings().source); h && h->cache_path) {
    // Every http provider with a home directory has a cache; build one
    // without a home for the in-memory case.
    auto raw = parse_ok("proxy-providers: {p: {type: http, url: 'http://provider.test/p.yaml'}}\n");
    memory = *build_proxy_provider("p", raw.proxy_providers->at("p"), std::nullopt, false, false, registry);
  }
  served->error = "boom";
  auto r = run(initial_proxy_provider_fetch(memory, env()));
  ASSERT_FALSE(r);
  // The download error "boom" does not appear in the returned text, which reports the missing
  // cache instead.
  EXPECT_EQ(r.error(), "proxy-provider 'p': fetch failed and no on-disk cache is configured");

  auto unresolved = provider("{type: http, url: 'http://provider.test/p.yaml', proxy: missing}");
  // The registry cell was never filled, so the name cannot be resolved. The load fails before any
  // download and raises the flag checked below.
  auto u = run(load_proxy_provider(unresolved, env()));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), "proxy-provider 'p': download proxy 'missing' is not a known proxy or group");
  EXPECT_TRUE(unresolved->download_proxy_unresolved().load());
  test::LogCapture log;
  // The flag is still set from the failed load, which matches the "not resolvable yet" wording
  // expected here.
  initial_provider_load(*unresolved, u.error());
  EXPECT_TRUE(log.contains("WARN vesk_config::proxy_provider: initial provider load failed (proxy not resolvable yet); "
                           "starting empty \xE2\x80\x94 will retry once the route map is published provider=p"));
  auto direct = provider("{type: http, url: 'http://provider.test/p.yaml', proxy: DIRECT}");
  // Set by hand to prove that a load whose proxy resolves clears it again. DIRECT needs no
  // registry entry.
  direct->download_proxy_unresolved().store(true);
  served->error.reset();
  served->body = node("a");
  EXPECT_TRUE(run(load_proxy_provider(direct, env())));
  EXPECT_FALSE(direct->download_proxy_unresolved().load());

  auto file = provider("{type: file, path: missing.yaml}");
  auto f = run(load_proxy_provider(file, env()));
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().starts_with(fmt::format("proxy-provider 'p': failed to read \"{}\": ", (home / "missing.yaml").string())))
      << f.error();
  // Only the "boom" load and the DIRECT load reached the callback; the unresolved proxy and the
  // file provider never did.
  EXPECT_EQ(*downloads, 2);
}

}  // namespace
}  // namespace vesk::config
