// The configuration build against nginx on 127.0.0.1: a GEOIP rule whose
// country database is missing downloads it (a Country.mmdb written by
// MaxMind's own writer) once, and the build compiles the rule against it;
// testing the configuration fetches nothing.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/raw_config_reader.hpp"
#include "config/runtime_config.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"
#include "support/nginx.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vesk::config {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kPort = 8090;

class RuntimeBuildNginx : public test::AsyncTest {
 protected:
  test::ThreadNetns netns;
  test::TempDir tmp{"vesk-build-nginx"};
  fs::path dir = fs::canonical(tmp.path());
  fs::path home = dir / "home";
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", (dir / "xdg").string()};

  void SetUp() override {
    ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0);
    fs::create_directories(dir / "www");
    fs::create_directories(home);
    const std::string cmd = "perl " VESK_SOURCE_DIR "/tests/rules/data/write_geo_db.pl country4 " +
                            (dir / "www" / "Country.mmdb").string() + " 24";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    test::write_nginx_conf(dir, fmt::format("  server {{\n    listen 127.0.0.1:{};\n    root {};\n  }}", kPort,
                                            (dir / "www").string()));
    nginx_.emplace(test::nginx_argv(dir));
    ASSERT_TRUE(test::wait_for_tcp_port(kPort)) << nginx_->output();
  }

  RawConfig config() const {
    auto raw = parse_raw_config(fmt::format(
        "geodata: {{mmdb-path: '{}', url: {{mmdb: 'http://127.0.0.1:{}/Country.mmdb'}}}}\n"
        "rules: ['GEOIP,CN,DIRECT', 'MATCH,DIRECT']\n",
        (home / "Country.mmdb").string(), kPort));
    EXPECT_TRUE(raw.has_value()) << raw.error().message;
    return raw.value_or(RawConfig{});
  }

 private:
  std::optional<test::ChildProcess> nginx_;
};

TEST_F(RuntimeBuildNginx, MissingCountryDatabaseIsDownloadedOnce) {
  RuntimeBuildServices services = default_runtime_build_services();
  int downloads = 0;
  auto download = services.download_geodata_file;
  services.download_geodata_file = [&downloads, download](std::string url, fs::path target,
                                                          common::OutboundProxyPtr proxy) {
    ++downloads;
    return download(std::move(url), std::move(target), std::move(proxy));
  };

  // A configuration test fetches nothing and still builds.
  services.test_mode = true;
  auto tested = run(build_runtime_config(config(), home, services));
  ASSERT_TRUE(tested.has_value()) << tested.error().message;
  EXPECT_EQ(downloads, 0);
  EXPECT_FALSE(fs::exists(home / "Country.mmdb"));

  services.test_mode = false;
  test::LogCapture log("info");
  auto built = run(build_runtime_config(config(), home, services));
  ASSERT_TRUE(built.has_value()) << built.error().message;
  EXPECT_EQ(downloads, 1);
  EXPECT_TRUE(log.contains(fmt::format("geodata: downloading http://127.0.0.1:{}/Country.mmdb to {}", kPort,
                                       (home / "Country.mmdb").string())));
  EXPECT_TRUE(log.contains("Config loaded: mode=rule"));
  EXPECT_EQ(built->parser_context.rules.size(), 2u);

  // Present now: the next build downloads nothing.
  auto again = run(build_runtime_config(config(), home, services));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(downloads, 1);
}

}  // namespace
}  // namespace vesk::config
