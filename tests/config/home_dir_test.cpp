/*
 * Checks how the home folder follows from the config file path: its parent folder, the user config
 * folder for a bare file name, or a directory override that beats both.
 */
#include "config/home_dir.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "common/config_dir.hpp"
#include "support/scoped_env.hpp"

namespace vesk::config {
namespace {

TEST(ResolveHomeDir, ParentFolderElseUserConfigFolder) {
  test::ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
  // An override set earlier in this process would change the results below.
  ASSERT_FALSE(common::config_dir_override().has_value());
  EXPECT_EQ(resolve_home_dir("config.yaml"), std::filesystem::path("/xdg/vesk"));
  EXPECT_EQ(resolve_home_dir("conf/config.yaml"), std::filesystem::path("conf"));
  EXPECT_EQ(resolve_home_dir("/etc/vesk/config.yaml"), std::filesystem::path("/etc/vesk"));
}

// The override is set once per process, so it is tried in a child.
TEST(ResolveHomeDirDeathTest, DirectoryOptionWins) {
  // The child reports through its exit code; _Exit skips static destructors and exit handlers.
  EXPECT_EXIT(
      {
        common::set_config_dir_override("/given");
        const bool ok = resolve_home_dir("conf/config.yaml") == std::filesystem::path("/given") &&
                        resolve_home_dir("config.yaml") == std::filesystem::path("/given");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vesk::config
