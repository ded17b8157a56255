/*
 * Checks the log directory for the user running the test: /var/log/vesk for root, otherwise logs
 * under the given home.
 */
#include "platform/service_log_dir.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

namespace vesk::platform {
namespace {

TEST(ServiceLogDir, RootUsesTheSystemDirectoryOthersTheHome) {
  const std::filesystem::path home = "/home/someone/.config/vesk";
  const auto dir = service_log_dir(home);
  if (::geteuid() == 0)
    EXPECT_EQ(dir, "/var/log/vesk");
  else
    EXPECT_EQ(dir, home / "logs");
}

}  // namespace
}  // namespace vesk::platform
