// Rule providers downloading from nginx on 127.0.0.1 through the real
// download client on the fetch thread: payloads in every format (the binary
// ones compressed by the zstd tool from bodies the test generators write), a
// redirect, and a 404 that makes the build fall back to the cache.
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/raw_config_reader.hpp"
#include "config/rule_provider_build.hpp"
#include "support/log_capture.hpp"
#include "support/mrs_fixtures.hpp"
#include "support/netns.hpp"
#include "support/nginx.hpp"
#include "support/temp_dir.hpp"

namespace vesk::config {
namespace {

namespace fs = std::filesystem;

// Both the nginx configuration and url() use this port. It can be fixed because the fixture's
// netns member gives the test thread its own network namespace.
constexpr std::uint16_t kPort = 8088;

// SetUp fills dir/www with payloads and serves them; a test passes provider entries pointing at
// url() to build(), then compares the parsed rules, and the cache files below home, with what was
// served.
class RuleProviderNginx : public ::testing::Test {
 protected:
  test::ThreadNetns netns;
  test::TempDir tmp{"vesk-rp-nginx"};
  // canonical() fails on a path that does not exist, so tmp must be declared before dir, and dir
  // before home.
  fs::path dir = fs::canonical(tmp.path());
  fs::path home = dir / "home";

  void SetUp() override {
    // A new network namespace starts with its loopback interface down, so this has to come before
    // nginx listens on 127.0.0.1.
    ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0);
    fs::create_directories(dir / "www");
    fs::create_directories(home);
    // Two rules: the # line does not count, and the second entry ends in CRLF to cover that line
    // ending too.
    put("list.txt", test::text_bytes("# domains\na.com\n+.b.org\r\n"));
    put("list.yaml", test::text_bytes("payload:\n  - '10.0.0.0/8'\n  - 2001:db8::/32\n"));
    put("own.mrs", test::own_mrs(2, test::zstd_compress(test::mrs_strings({"DOMAIN-SUFFIX,c.net", "DST-PORT,853"}))));
    put("lumbra.mrs", test::zstd_compress(test::lumbra_content({"domain", "d.io", "+.e.io"})));
    // Doubled braces are fmt's escape for the literal braces of the nginx syntax.
    test::write_nginx_conf(dir, fmt::format("  server {{\n    listen 127.0.0.1:{};\n    root {};\n"
                                            "    location = /moved {{ return 302 /list.txt; }}\n  }}",
                                            kPort, (dir / "www").string()));
    nginx_.emplace(test::nginx_argv(dir));
    // Without this wait the first download could run before nginx listens.
    ASSERT_TRUE(test::wait_for_tcp_port(kPort)) << nginx_->output();
  }

  void put(const std::string& name, const test::Bytes& bytes) { test::write_file_bytes(dir / "www" / name, bytes); }

  static std::string url(std::string_view path) { return fmt::format("http://127.0.0.1:{}{}", kPort, path); }

  RuleProviderMap build(const std::string& section, bool strict = true) {
    // The section is pasted below the key, so its entries must come indented.
    auto raw = parse_raw_config("rule-providers:\n" + section);
    EXPECT_TRUE(raw.has_value()) << raw.error().message;
    RuleProviderBuildContext ctx;
    ctx.provider_dir = home;
    ctx.strict = strict;
    ctx.fetch.offline = false;
    auto built = build_rule_provider(raw->rule_providers.value(), ctx);
    EXPECT_TRUE(built.has_value()) << built.error();
    // The EXPECT above has already recorded a failed build; the empty map only gives the caller
    // something to check.
    return built ? *built : RuleProviderMap{};
  }

 private:
  // Optional because nginx can start only once its configuration is written. Declared last, it is
  // destroyed first, before the directory and namespace it uses.
  std::optional<test::ChildProcess> nginx_;
};

TEST_F(RuleProviderNginx, EveryFormatDownloadsAndCaches) {
  // "own" declares format yaml while its URL serves a binary body, which must still load. Only
  // "lumbra" names its cache path; the others get rule-providers/<name>.yaml below home.
  const auto providers = build(fmt::format(
      "  text: {{type: http, behavior: domain, format: text, url: '{}'}}\n"
      "  yaml: {{type: http, behavior: ipcidr, url: '{}'}}\n"
      "  own: {{type: http, behavior: classical, format: yaml, url: '{}'}}\n"
      "  lumbra: {{type: http, behavior: domain, format: mrs, url: '{}', path: cache/lumbra.mrs}}\n"
      "  moved: {{type: http, behavior: domain, format: text, url: '{}'}}\n",
      url("/list.txt"), url("/list.yaml"), url("/own.mrs"), url("/lumbra.mrs"), url("/moved")));
  ASSERT_EQ(providers.size(), 5u);
  EXPECT_EQ(providers.at("text")->rule_count(), 2u);
  EXPECT_TRUE(providers.at("text")->matches_domain("x.b.org"));
  EXPECT_EQ(providers.at("yaml")->rule_count(), 2u);
  common::Metadata m;
  // Inside 2001:db8::/32, the second entry of list.yaml.
  m.destinationIP = *common::parse_ip_addr("2001:db8::9");
  EXPECT_TRUE(providers.at("yaml")->matches(m));
  EXPECT_EQ(providers.at("own")->rule_count(), 2u);
  EXPECT_TRUE(providers.at("own")->matches_domain("www.c.net"));
  EXPECT_EQ(providers.at("lumbra")->rule_count(), 2u);
  // The pattern +.e.io covers the bare e.io as well as names below it.
  EXPECT_TRUE(providers.at("lumbra")->matches_domain("e.io"));
  EXPECT_TRUE(providers.at("moved")->matches_domain("a.com"));

  // Each download is cached byte for byte.
  EXPECT_EQ(test::read_file_bytes(home / "rule-providers/own.yaml"), test::read_file_bytes(dir / "www/own.mrs"));
  EXPECT_EQ(test::read_file_bytes(home / "cache/lumbra.mrs"), test::read_file_bytes(dir / "www/lumbra.mrs"));
  // The cache holds the redirect's target, not the 302 response, under the provider's own name.
  EXPECT_EQ(test::read_file_bytes(home / "rule-providers/moved.yaml"), test::read_file_bytes(dir / "www/list.txt"));
}

TEST_F(RuleProviderNginx, NotFoundFallsBackToTheCache) {
  // A first build caches the list; then the file goes away on the server.
  build(fmt::format("  gone: {{type: http, behavior: domain, format: text, url: '{}'}}\n", url("/list.txt")));
  fs::remove(dir / "www/list.txt");

  // Capture starts after the first build, so the events counted below come from the second alone.
  test::LogCapture log("warn");
  const auto providers =
      build(fmt::format("  gone: {{type: http, behavior: domain, format: text, url: '{}'}}\n"
                        "  never: {{type: http, behavior: domain, url: '{}'}}\n",
                        url("/list.txt"), url("/never.yaml")));
  EXPECT_EQ(providers.at("gone")->rule_count(), 2u);
  // With neither a download nor a cache file the provider still exists, holding no rules, and the
  // build succeeds even with strict set.
  EXPECT_EQ(providers.at("never")->rule_count(), 0u);
  const auto events = log.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].starts_with("WARN vesk_config::rule_provider: rule-provider fetch failed (HTTP 404: "))
      << events[0];
  EXPECT_TRUE(events[0].ends_with("falling back to cache " + (home / "rule-providers/gone.yaml").string()))
      << events[0];
  EXPECT_TRUE(events[1].starts_with("WARN vesk_config::rule_provider: rule-provider 'never': payload unavailable, "
                                    "starting empty: HTTP 404: "))
      << events[1];
}

}  // namespace
}  // namespace vesk::config
