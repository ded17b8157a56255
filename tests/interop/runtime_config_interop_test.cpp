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
#include "support/geodata_nginx.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace vesk::config {
namespace {

namespace fs = std::filesystem;

class RuntimeBuildNginx : public test::GeodataNginx {
 protected:
  fs::path home = dir / "home";
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", (dir / "xdg").string()};

  void SetUp() override {
    GeodataNginx::SetUp();
    fs::create_directories(home);
  }

  RawConfig config() const {
    auto raw = parse_raw_config(fmt::format(
        "geodata: {{mmdb-path: '{}', url: {{mmdb: 'http://127.0.0.1:{}/Country.mmdb'}}}}\n"
        "rules: ['GEOIP,CN,DIRECT', 'MATCH,DIRECT']\n",
        (home / "Country.mmdb").string(), kPort));
    EXPECT_TRUE(raw.has_value()) << raw.error().message;
    return raw.value_or(RawConfig{});
  }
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
