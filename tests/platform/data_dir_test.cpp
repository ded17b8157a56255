/*
 * Checks how the data directory is chosen, first from a table of root flag, XDG_DATA_HOME and
 * HOME, then through data_dir(), which takes these inputs from the running process.
 */
#include "platform/data_dir.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

namespace vesk::platform {
namespace {

TEST(DataDir, RootThenXdgThenHome) {
  using P = std::optional<std::filesystem::path>;
  const struct {
    const char* name;
    bool root;
    // A null pointer stands for an unset variable; an empty value must lead to the same choice.
    const char* xdg;
    const char* home;
    P want;
  } cases[] = {
      {"root ignores the user's folders", true, "/x/data", "/home/a", P("/var/lib")},
      {"XDG_DATA_HOME first", false, "/x/data", "/home/a", P("/x/data")},
      {"relative XDG_DATA_HOME is ignored", false, "rel/data", "/home/a", P("/home/a/.local/share")},
      {"empty XDG_DATA_HOME is ignored", false, "", "/home/a", P("/home/a/.local/share")},
      {"HOME alone", false, nullptr, "/home/a", P("/home/a/.local/share")},
      {"nothing to go on", false, nullptr, nullptr, std::nullopt},
      {"empty HOME", false, nullptr, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(data_dir_for(c.root, c.xdg, c.home), c.want);
  }
}

TEST(DataDir, ReadsTheProcessState) {
  // Root ignores the environment, so the variable is set and checked just for other users.
  if (::geteuid() == 0) {
    EXPECT_EQ(data_dir(), std::filesystem::path("/var/lib"));
    return;
  }
  ::setenv("XDG_DATA_HOME", "/tmp/vesk-data-dir-test", 1);
  EXPECT_EQ(data_dir(), std::filesystem::path("/tmp/vesk-data-dir-test"));
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace vesk::platform
