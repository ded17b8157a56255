/*
 * Tests saving a configuration to disk: the written text parses back to the same configuration,
 * the previous file survives as a backup, old temporary files are swept during a save, and a
 * failed save reports the path. The tests run save_raw_config to its end on the fixture's event
 * loop, inside a temporary directory.
 */
#include "config/config_save.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/raw_config_fixture.hpp"
#include "config/raw_config_reader.hpp"
#include "config/raw_config_writer.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vesk::config {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact for the comparison with the writer's output. A file that
// cannot be opened reads as empty text.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets access and modification time to whole seconds in the past. The assertion returns from this
// helper alone, so the calling test runs on after a failure.
void set_age(const fs::path& p, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

class ConfigSave : public test::AsyncTest {
 protected:
  // Must be declared before path, whose initializer uses it.
  test::TempDir tmp{"vesk-save"};
  fs::path path = tmp / "config.yaml";

  ConfigResult<void> save(const RawConfig& raw) { return run(save_raw_config(path, raw)); }
};

TEST_F(ConfigSave, WritesTheFileAndKeepsThePreviousOneAsBackup) {
  const RawConfig first = parse_ok("mode: rule\nrules: ['MATCH,DIRECT']\n");
  const RawConfig second = parse_ok("mode: global\n");

  test::LogCapture log("info");
  ASSERT_TRUE(save(first).has_value());
  // The first save finds no earlier file, so there is nothing to back up.
  EXPECT_FALSE(fs::exists(config_backup_path(path)));
  ASSERT_TRUE(save(second).has_value());

  EXPECT_EQ(parse_raw_config(read(path)).value(), second);
  EXPECT_EQ(parse_raw_config(read(config_backup_path(path))).value(), first);
  EXPECT_EQ(read(path), raw_config_to_yaml(second).value());
  EXPECT_EQ(log.events(), (std::vector<std::string>{"INFO vesk_config: Config saved to " + path.string(),
                                                    "INFO vesk_config: Config saved to " + path.string()}));
}

// Both names have the form of a temporary for this file, so age alone decides: two hours is stale,
// ten minutes might still belong to a running save.
TEST_F(ConfigSave, SweepsOnlyStaleTemporaries) {
  const fs::path stale = tmp / "config.yaml.77.1.tmp";
  const fs::path young = tmp / "config.yaml.77.2.tmp";
  std::ofstream(stale) << "x";
  std::ofstream(young) << "y";
  set_age(stale, std::chrono::hours(2));
  set_age(young, std::chrono::minutes(10));
  ASSERT_TRUE(save(parse_ok("")).has_value());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(young));
}

TEST_F(ConfigSave, FailureLeavesNothingAndNamesTheFile) {
  // The parent directory does not exist, and the save must fail rather than create it.
  path = tmp / "missing" / "config.yaml";
  auto r = save(parse_ok("mode: rule\n"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "failed to write config file " + path.string() + ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

}  // namespace
}  // namespace vesk::config
