// The peer launcher: nginx from a configuration template on a free loopback
// port, ready when the port accepts and stopped by pid at the end; a daemon
// that exits at once is reported with its own output.
#include "support/peer_daemon.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/netns.hpp"

namespace vesk::test {
namespace {

TEST(PeerDaemon, StartsFromATemplateOnAFreePortAndStopsWithTheTest) {
  pid_t pid = -1;
  std::uint16_t port = 0;
  {
    auto nginx = PeerDaemon::start({
        .name = "nginx",
        .argv = {"nginx", "-e", "stderr", "-p", "{dir}", "-c", "{config}"},
        .config_template = "daemon off; master_process off; pid {dir}/nginx.pid; error_log stderr;\n"
                           "events {}\n"
                           "http { access_log off; client_body_temp_path {dir}; proxy_temp_path {dir};\n"
                           "  fastcgi_temp_path {dir}; uwsgi_temp_path {dir}; scgi_temp_path {dir};\n"
                           "  server { listen 127.0.0.1:{port}; return 200 \"{greeting}\"; } }\n",
        .values = {{"greeting", "hello from the template"}},
    });
    ASSERT_TRUE(nginx) << nginx.error();
    port = (*nginx)->port();
    const auto got = run_captured({"curl", "-s", "http://127.0.0.1:" + std::to_string(port) + "/"});
    EXPECT_EQ(got.out, "hello from the template");
    std::ifstream pid_file((*nginx)->dir() / "nginx.pid");
    pid_file >> pid;
    ASSERT_GT(pid, 0);
  }
  // Stopped and reaped: neither the process nor its port is left.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(connect_loopback(port), -1);
}

TEST(PeerDaemon, ADaemonThatExitsIsReportedWithItsOutput) {
  const auto bad = PeerDaemon::start({.name = "nginx",
                                      .argv = {"nginx", "-e", "stderr", "-p", "{dir}", "-c", "{config}"},
                                      .config_template = "this is not a configuration;\n",
                                      .values = {}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("nginx exited with status"), std::string::npos) << bad.error();
  EXPECT_NE(bad.error().find("unknown directive"), std::string::npos) << bad.error();
}

TEST(PeerDaemon, TemplatesLeaveOtherBracesAlone) {
  EXPECT_EQ(render_template("{\"port\": {port}, \"x\": {y}} {}", {{"port", "80"}}), "{\"port\": 80, \"x\": {y}} {}");
}

}  // namespace
}  // namespace vesk::test
