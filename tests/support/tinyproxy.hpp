// tinyproxy as a download proxy peer: an HTTP proxy on 127.0.0.1:`port`
// that asks for "alice"/"secret" and logs every request at info level to
// its output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/netns.hpp"

namespace vesk::test {

// start_tinyproxy writes dir/tinyproxy.conf and starts it; `dir` is opened
// to others, since tinyproxy drops its privileges and still reads its
// configuration there. Null (with a test failure) when the port never opens.
inline std::unique_ptr<ChildProcess> start_tinyproxy(const std::filesystem::path& dir, std::uint16_t port) {
  namespace fs = std::filesystem;
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  const fs::path conf = dir / "tinyproxy.conf";
  std::ofstream(conf) << fmt::format(
      "Port {}\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nBasicAuth alice secret\nLogLevel Info\n", port);
  auto proxy = std::make_unique<ChildProcess>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf.string()});
  if (!wait_for_tcp_port(port)) {
    ADD_FAILURE() << "tinyproxy did not open its port: " << proxy->output();
    return nullptr;
  }
  return proxy;
}

}  // namespace vesk::test
