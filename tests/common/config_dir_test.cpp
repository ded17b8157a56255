/*
 * Checks how the configuration directory is chosen: config_dir() looks at the environment, and
 * resolve_config_dir() puts a process-wide override ahead of it.
 */
#include "common/config_dir.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace vesk::common {
namespace {

using test::ScopedEnv;

TEST(ConfigDirTest, FollowsEnvironment) {
  struct Case {
    const char* name;
    // An empty optional stands for a variable that is not set.
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"xdg wins over home", "/x/cfg", "/home/u", "/x/cfg/vesk"},
      {"home only", std::nullopt, "/home/u", "/home/u/.config/vesk"},
      {"neither", std::nullopt, std::nullopt, "./vesk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(config_dir(), c.expected);
  }
}

// The override is process-wide and set once, so one test walks its whole life.
TEST(ConfigDirTest, OverrideIsSetOnceAndWinsOverEnvironment) {
  ScopedEnv xdg("XDG_CONFIG_HOME", "/x/cfg");
  // Holds only while nothing else in the process has set the override, so no other test here may
  // do so.
  ASSERT_FALSE(config_dir_override().has_value());
  EXPECT_EQ(resolve_config_dir(), std::filesystem::path("/x/cfg/vesk"));

  EXPECT_TRUE(set_config_dir_override("/srv/vesk-home"));
  // A second call is refused and changes nothing; the checks below still find the first path.
  EXPECT_FALSE(set_config_dir_override("/somewhere/else"));
  EXPECT_EQ(config_dir_override(), std::filesystem::path("/srv/vesk-home"));
  EXPECT_EQ(resolve_config_dir(), std::filesystem::path("/srv/vesk-home"));
}

}  // namespace
}  // namespace vesk::common
