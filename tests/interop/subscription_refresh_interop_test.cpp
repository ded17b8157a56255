// The subscription refresher against nginx: documents refreshed one by one
// (each commit replaces what the previous one applied, and the file is
// written back with its mode and a backup), a body that is not UTF-8 is
// refused and stamped, a 404 is neither, a node with an external plugin is
// dropped without anything being run, and a download through an HTTP proxy
// shows in tinyproxy's log.
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/subscription_refresh.hpp"
#include "config/config_save.hpp"
#include "config/raw_config_reader.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"
#include "support/nginx.hpp"
#include "support/run_records.hpp"
#include "support/temp_dir.hpp"
#include "support/tinyproxy.hpp"

namespace vesk::app {
namespace {

namespace fs = std::filesystem;

// Fixed ports are possible because the fixture runs in a network namespace of its own.
constexpr std::uint16_t kSubNginxPort = 8091;
constexpr std::uint16_t kSubTinyproxyPort = 18081;

// Binary mode keeps the bytes as they are for the exact comparisons below. A file that can't be
// opened reads as an empty string.
std::string read_sub_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The node name shows up in the registry and the blocked host in the routing, so each version of a
// document can be recognised in both places. It has no MATCH rule, which leaves other hosts to the
// local configuration.
std::string sub_document(std::string_view node, std::string_view blocked) {
  return fmt::format(
      "proxies:\n  - {{name: {}, type: http, server: 127.0.0.1, port: 1}}\n"
      "proxy-groups:\n  - {{name: sub-pick, type: select, proxies: [{}]}}\n"
      "rules:\n  - DOMAIN,{},REJECT\n",
      node, node, blocked);
}

// The paths are built from one another, so they must stay declared in this order. nginx_ is
// declared last and therefore goes first, while its directory and namespace still exist.
class SubscriptionNginx : public test::AsyncTest {
 protected:
  test::ThreadNetns netns;
  test::TempDir tmp{"vesk-sub-nginx"};
  // Symbolic links are resolved once here, so paths derived from it compare equal to resolved ones
  // in log messages.
  fs::path dir = fs::canonical(tmp.path());
  fs::path www = dir / "www";
  fs::path home = dir / "home";
  tunnel::TunnelPtr tunnel = tunnel::Tunnel::create();

  void SetUp() override {
    ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0);
    fs::create_directories(www);
    fs::create_directories(home);
    test::write_nginx_conf(dir, fmt::format("  server {{\n    listen 127.0.0.1:{};\n    root {};\n  }}",
                                            kSubNginxPort, www.string()));
    // Started here and not as a plain member, because the configuration file has to be written
    // first.
    nginx_.emplace(test::nginx_argv(dir));
    ASSERT_TRUE(test::wait_for_tcp_port(kSubNginxPort)) << nginx_->output();
  }

  // nginx ignores the query string when it serves a file. The token is there so that a test can
  // check that it stays out of the log.
  static std::string served(std::string_view name) {
    return fmt::format("http://127.0.0.1:{}/{}?token=hush", kSubNginxPort, name);
  }

  // The running records over the configuration file `yaml` (written with
  // mode 0640), routed as at start-up.
  config::RunRecords start(const std::string& yaml) {
    const fs::path file = home / "config.yaml";
    std::ofstream(file) << yaml;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    auto raw = config::parse_raw_config(yaml);
    EXPECT_TRUE(raw.has_value()) << (raw ? "" : raw.error().message);
    auto r = test::routed_run_records(tunnel, std::move(*raw), home);
    // Naming the file here tells a commit where to write the merged configuration back.
    r.config_path = file;
    return r;
  }

  // The due subscription is built by hand, so its interval plays no part in when it is refreshed.
  // `h` and `services` are named locals that stay alive until run() has driven the coroutine to
  // its result.
  SubscriptionRefreshOutcome refresh(const config::RunRecords& r, std::string name, std::string url,
                                     std::optional<std::string> proxy = {}) {
    const auto services = default_subscription_refresh_services();
    const std::optional<fs::path> h = home;
    return run(refresh_subscription(DueSubscription{std::move(name), std::move(url), std::move(proxy)}, r, h,
                                    services));
  }

  // The rule and outbound a connection to `host` gets now.
  std::string route(std::string_view host) {
    // Only the match is made and nothing is dialled, so hosts under .test need not exist. The
    // result reads like "DOMAIN REJECT".
    common::Metadata m;
    m.sourceIP = *common::parse_ip_addr("127.0.0.1");
    m.sourcePort = 40000;
    m.destinationPort = 443;
    m.host = common::ShortText(host);
    auto match = test::run_awaitable(io_, tunnel->match_connection(m));
    return fmt::format("{} {}", match.rule.view(), match.outbound->name());
  }

  // The lock is held while the list is read, since the records are shared. An unknown name and an
  // entry that was never stamped both give nullopt. The configuration must have a subscriptions
  // list.
  static std::optional<std::int64_t> stamp_of(const config::RunRecords& r, std::string_view name) {
    std::shared_lock lock(r.editable->mutex);
    for (const auto& e : *r.editable->raw.subscriptions)
      if (e.name == name) return e.last_updated;
    return std::nullopt;
  }

 private:
  std::optional<test::ChildProcess> nginx_;
};

// One set of running records goes through all four refreshes, so each block starts from the state
// the previous one left.
TEST_F(SubscriptionNginx, DocumentsRefreshedOneByOne) {
  std::ofstream(www / "sub.yaml") << sub_document("remote-a", "a.blocked.test");
  // The byte E9 is an accented letter in Latin-1. In UTF-8 it opens a three-byte sequence, which
  // the newline after it can't continue. It sits in a comment, so the encoding is the only thing
  // wrong with the document.
  std::ofstream(www / "latin1.yaml") << "proxies: []\n# caf\xe9\n";
  const std::string yaml = fmt::format(
      "proxies:\n  - {{name: local, type: direct}}\n"
      "rules:\n  - MATCH,local\n"
      "subscriptions:\n"
      "  - {{name: main, url: '{}', interval: 3600}}\n"
      "  - {{name: latin1, url: '{}', interval: 3600}}\n"
      "  - {{name: gone, url: '{}', interval: 3600}}\n",
      served("sub.yaml"), served("latin1.yaml"), served("missing.yaml"));
  auto r = start(yaml);
  const fs::path file = home / "config.yaml";

  // First document: its rule rejects, the file holds the merged
  // configuration with its mode, the backup the file before.
  {
    test::LogCapture logs("info");
    // The outcome and the two log lines belong to this refresh alone, as the capture lives only in
    // this block.
    EXPECT_EQ(refresh(r, "main", served("sub.yaml")), SubscriptionRefreshOutcome::Committed);
    EXPECT_TRUE(logs.contains("Subscription 'main' refreshed successfully"));
    EXPECT_TRUE(logs.contains(fmt::format("Config saved to {}", file.string())));
  }
  // The local configuration ends in a MATCH rule that would take any host, so this also shows that
  // the subscription's rule comes before it.
  EXPECT_EQ(route("a.blocked.test"), "DOMAIN REJECT");
  // The backup must be the file that start() wrote, byte for byte.
  EXPECT_EQ(read_sub_file(config::config_backup_path(file)), yaml);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Kept because the next refresh must turn exactly this text into the backup.
  const std::string first = read_sub_file(file);
  EXPECT_NE(first.find("remote-a"), std::string::npos);
  EXPECT_NE(first.find("last-updated"), std::string::npos);

  // The server's document changes: the next refresh replaces what the first
  // one applied.
  std::ofstream(www / "sub.yaml") << sub_document("remote-b", "b.blocked.test");
  EXPECT_EQ(refresh(r, "main", served("sub.yaml")), SubscriptionRefreshOutcome::Committed);
  EXPECT_EQ(route("b.blocked.test"), "DOMAIN REJECT");
  // The old document's rule is gone, so the host falls through to the local catch-all.
  EXPECT_TRUE(route("a.blocked.test").starts_with("MATCH "));
  const auto registry = tunnel->current_routing()->registry;
  EXPECT_TRUE(registry->contains("remote-b"));
  // A commit that only added to the earlier one would leave the first node here.
  EXPECT_FALSE(registry->contains("remote-a"));
  // The backup moves on with each commit: it now holds the result of the first refresh, no longer
  // the original file.
  EXPECT_EQ(read_sub_file(config::config_backup_path(file)), first);

  // Not UTF-8: refused and stamped, nothing else changes. A 404: neither.
  const auto routing = tunnel->current_routing();
  // Taken after the second commit, so that any change made by the two failing refreshes below
  // shows up as a difference.
  const std::string saved = read_sub_file(file);
  {
    test::LogCapture logs("info");
    EXPECT_EQ(refresh(r, "latin1", served("latin1.yaml")), SubscriptionRefreshOutcome::Refused);
    EXPECT_TRUE(logs.contains("ERROR vesk_app::subscription_refresh: Failed to refresh subscription 'latin1': "
                              "subscription body is not UTF-8: "));
    EXPECT_EQ(refresh(r, "gone", served("missing.yaml")), SubscriptionRefreshOutcome::Transient);
    EXPECT_TRUE(logs.contains("Failed to refresh subscription 'gone': "));
    EXPECT_TRUE(logs.contains("404"));
    // The failing URL carried the token, so the error text must leave the query out.
    EXPECT_FALSE(logs.contains("hush"));
  }
  // The stamp is in the running records only; the file, compared below, does not change with it.
  EXPECT_TRUE(stamp_of(r, "latin1").has_value());
  EXPECT_FALSE(stamp_of(r, "gone").has_value());
  EXPECT_EQ(tunnel->current_routing(), routing);
  EXPECT_EQ(read_sub_file(file), saved);
}

// The document holds one node with a plugin and one without, to show that the rest of it is still
// applied when a node is dropped.
TEST_F(SubscriptionNginx, ExternalPluginNodeIsDroppedAndNothingRuns) {
  // The plugin, were it ever run, would leave a mark.
  const fs::path plugin = dir / "plugin.sh";
  const fs::path mark = dir / "plugin-ran";
  std::ofstream(plugin) << fmt::format("#!/bin/sh\ntouch '{}'\nsleep 5\n", mark.string());
  // Made executable, so that a missing mark can't be explained by file permissions.
  fs::permissions(plugin, fs::perms::owner_all);
  std::ofstream(www / "plugin.yaml") << fmt::format(
      "proxies:\n"
      "  - {{name: ext, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: x, plugin: '{}'}}\n"
      "  - {{name: plain, type: http, server: 127.0.0.1, port: 1}}\n"
      "rules:\n  - DOMAIN,p.blocked.test,REJECT\n",
      plugin.string());
  auto r = start(fmt::format("proxies:\n  - {{name: local, type: direct}}\nrules:\n  - MATCH,local\n"
                             "subscriptions:\n  - {{name: p, url: '{}'}}\n",
                             served("plugin.yaml")));
  {
    test::LogCapture logs("info");
    // Dropping a node does not fail the refresh: the remaining node and the rule are committed.
    EXPECT_EQ(refresh(r, "p", served("plugin.yaml")), SubscriptionRefreshOutcome::Committed);
    EXPECT_TRUE(logs.contains(fmt::format("subscription node 'ext': dropping external SIP003 plugin '{}'",
                                          plugin.string())));
  }
  const auto registry = tunnel->current_routing()->registry;
  EXPECT_TRUE(registry->contains("plain"));
  EXPECT_FALSE(registry->contains("ext"));
  EXPECT_EQ(route("p.blocked.test"), "DOMAIN REJECT");
  // The dropped node must not reach the saved file either, or a later start could load it from
  // there.
  EXPECT_EQ(read_sub_file(home / "config.yaml").find("plugin.sh"), std::string::npos);
  EXPECT_FALSE(fs::exists(mark));
}

// The outcome alone would not show which way the download went, so tinyproxy's own log is
// consulted as well.
TEST_F(SubscriptionNginx, DownloadThroughTheNamedProxy) {
  auto tinyproxy = test::start_tinyproxy(dir, kSubTinyproxyPort);
  ASSERT_TRUE(tinyproxy);

  std::ofstream(www / "sub.yaml") << sub_document("remote-t", "t.blocked.test");
  // The proxy is an ordinary node of the local configuration, and the subscription refers to it by
  // name.
  auto r = start(fmt::format(
      "proxies:\n  - {{name: local, type: direct}}\n"
      "  - {{name: via-tinyproxy, type: http, server: 127.0.0.1, port: {}, username: alice, password: secret}}\n"
      "rules:\n  - MATCH,local\n"
      "subscriptions:\n  - {{name: t, url: '{}', proxy: via-tinyproxy}}\n",
      kSubTinyproxyPort, served("sub.yaml")));
  EXPECT_EQ(refresh(r, "t", served("sub.yaml"), "via-tinyproxy"), SubscriptionRefreshOutcome::Committed);
  EXPECT_EQ(route("t.blocked.test"), "DOMAIN REJECT");

  // The address is nginx's, as the proxy sees it: the HTTP node opens a CONNECT tunnel even though
  // the URL inside it is plain http.
  const std::string request = fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1", kSubNginxPort);
  // Both parts must be on the same line. Waiting is needed because the log arrives from another
  // process.
  const auto line = tinyproxy->wait_for_line([&](std::string_view l) {
    return l.find("Request") != std::string_view::npos && l.find(request) != std::string_view::npos;
  });
  EXPECT_TRUE(line.has_value()) << tinyproxy->output();
}

}  // namespace
}  // namespace vesk::app
