// GeodataNginx: nginx on 127.0.0.1, in the test's own network namespace,
// serving from `dir`/www the three geodata databases: Country.mmdb and
// GeoLite2-ASN.mmdb written by MaxMind's own writer (the ASN one checked
// with mmdblookup), and a geosite.dat encoded by protoc from a text message.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/async_test.hpp"
#include "support/netns.hpp"
#include "support/nginx.hpp"
#include "support/temp_dir.hpp"

namespace vesk::test {

// The geosite.dat category the written file holds and the domain listed in it.
inline constexpr const char* kGeositeCategory = "vesk-test";
inline constexpr const char* kGeositeDomain = "geo.vesk.test";

// write_geodata_databases writes Country.mmdb, GeoLite2-ASN.mmdb and
// geosite.dat into `www` (and a text message beside them); gtest failures
// when a tool fails.
inline void write_geodata_databases(const std::filesystem::path& www) {
  for (const auto& [kind, name] : {std::pair{"country4", "Country.mmdb"}, std::pair{"asn6", "GeoLite2-ASN.mmdb"}}) {
    const std::string cmd = fmt::format("perl " VESK_SOURCE_DIR "/tests/rules/data/write_geo_db.pl {} {} 24", kind,
                                        (www / name).string());
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  const auto asn = run_captured({"mmdblookup", "--file", (www / "GeoLite2-ASN.mmdb").string(), "--ip", "8.8.8.8",
                                 "autonomous_system_number"});
  ASSERT_EQ(asn.status, 0) << asn.err;
  ASSERT_NE(asn.out.find("15169"), std::string::npos) << asn.out;

  const std::filesystem::path text = www / "geosite.txt";
  std::ofstream(text) << fmt::format(R"(entry {{ country_code: "{}" domain {{ type: 2 value: "{}" }} }})",
                                     kGeositeCategory, kGeositeDomain);
  ASSERT_EQ(run_command({"sh", "-c", "protoc -I \"$1\" --encode=fixture.SiteFile geosite.proto < \"$2\" > \"$3\"",
                         "sh", VESK_SOURCE_DIR "/tests/rules/fixtures", text.string(), (www / "geosite.dat").string()}),
            0);
}

class GeodataNginx : public AsyncTest {
 protected:
  static constexpr std::uint16_t kPort = 8089;

  ThreadNetns netns;
  TempDir tmp{"vesk-geo-nginx"};
  std::filesystem::path dir = std::filesystem::canonical(tmp.path());

  void SetUp() override {
    ASSERT_EQ(run_command({"ip", "link", "set", "lo", "up"}), 0);
    const std::filesystem::path www = dir / "www";
    std::filesystem::create_directories(www);
    write_geodata_databases(www);
    if (HasFatalFailure()) return;
    write_nginx_conf(dir, fmt::format("  server {{\n    listen 127.0.0.1:{};\n    root {};\n  }}", kPort,
                                      www.string()));
    nginx_.emplace(nginx_argv(dir));
    ASSERT_TRUE(wait_for_tcp_port(kPort)) << nginx_->output();
  }

  // The URL nginx serves `name` under.
  static std::string served_url(std::string_view name) {
    return fmt::format("http://127.0.0.1:{}/{}", kPort, name);
  }

 private:
  std::optional<ChildProcess> nginx_;
};

}  // namespace vesk::test
