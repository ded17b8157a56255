// GeodataNginx: nginx on 127.0.0.1, in the test's own network namespace,
// serving a Country.mmdb written by MaxMind's own writer from `dir`/www.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/async_test.hpp"
#include "support/netns.hpp"
#include "support/nginx.hpp"
#include "support/temp_dir.hpp"

namespace vesk::test {

class GeodataNginx : public AsyncTest {
 protected:
  static constexpr std::uint16_t kPort = 8089;

  ThreadNetns netns;
  TempDir tmp{"vesk-geo-nginx"};
  std::filesystem::path dir = std::filesystem::canonical(tmp.path());

  void SetUp() override {
    ASSERT_EQ(run_command({"ip", "link", "set", "lo", "up"}), 0);
    std::filesystem::create_directories(dir / "www");
    const std::string cmd = "perl " VESK_SOURCE_DIR "/tests/rules/data/write_geo_db.pl country4 " +
                            (dir / "www" / "Country.mmdb").string() + " 24";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    write_nginx_conf(dir, fmt::format("  server {{\n    listen 127.0.0.1:{};\n    root {};\n  }}", kPort,
                                      (dir / "www").string()));
    nginx_.emplace(nginx_argv(dir));
    ASSERT_TRUE(wait_for_tcp_port(kPort)) << nginx_->output();
  }

 private:
  std::optional<ChildProcess> nginx_;
};

}  // namespace vesk::test
