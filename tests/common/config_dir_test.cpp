#include "common/config_dir.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vesk::common {
namespace {

// Sets or unsets one environment variable for the scope and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), /*overwrite=*/1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), /*overwrite=*/1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ConfigDirTest, FollowsEnvironment) {
  struct Case {
    const char* name;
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
  ASSERT_FALSE(config_dir_override().has_value());
  EXPECT_EQ(resolve_config_dir(), std::filesystem::path("/x/cfg/vesk"));

  EXPECT_TRUE(set_config_dir_override("/srv/vesk-home"));
  EXPECT_FALSE(set_config_dir_override("/somewhere/else"));
  EXPECT_EQ(config_dir_override(), std::filesystem::path("/srv/vesk-home"));
  EXPECT_EQ(resolve_config_dir(), std::filesystem::path("/srv/vesk-home"));
}

}  // namespace
}  // namespace vesk::common
