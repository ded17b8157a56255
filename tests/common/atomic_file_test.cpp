/*
 * Exercises replacing a file through a temporary sibling that is renamed over the target, on a
 * real directory created for each test. The tests follow that path from choosing the temporary's
 * name and sweeping old leftovers to writing, keeping the mode, linking a backup and reporting
 * which step failed. Most of them end by comparing the whole directory listing, so a temporary
 * left behind fails the test even when the content is right.
 */
#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace vesk::common {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system temp folder, removed afterwards.
class AtomicFileTest : public ::testing::Test {
 protected:
  // mkdtemp overwrites the X characters in place, so it needs a writable string, and dir_ can be
  // taken from that string only after the call has succeeded.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vesk-atomic-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of the fixture.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A file that cannot be opened reads as an empty string, the same as an empty file, so expect
  // non-empty content or check existence separately.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write_plain(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  // Sets the modification time to `age` before now (negative: the future).
  static void age(const fs::path& p, std::chrono::seconds by) {
    const auto when = std::chrono::system_clock::now() - by;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
    timespec ts[2];
    // Splits one nanosecond count into the pair that timespec wants: 1,500,000,000 ns becomes 1 s
    // and 500,000,000 ns. Entry 0 is the access time and entry 1 the modification time; both get
    // the same value.
    ts[0].tv_sec = ts[1].tv_sec = ns.count() / 1'000'000'000;
    ts[0].tv_nsec = ts[1].tv_nsec = ns.count() % 1'000'000'000;
    // With the no-follow flag a symlink's own time is changed, not that of the file it points to.
    // A failed ASSERT here returns from this helper alone, so the calling test carries on.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }
  // Lists files, directories and links alike, by bare name and without descending, so comparing
  // the set for equality also catches unexpected entries.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits,
    // so the result compares directly with values such as 0600.
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

TEST_F(AtomicFileTest, TempSiblingNamesCountUp) {
  const fs::path a = temp_sibling_path(dir_ / "cache.yaml");
  const fs::path b = temp_sibling_path(dir_ / "cache.yaml");
  EXPECT_EQ(a.parent_path(), dir_);
  const std::string prefix = "cache.yaml." + std::to_string(::getpid()) + ".";
  ASSERT_TRUE(a.filename().string().starts_with(prefix));
  ASSERT_TRUE(a.filename().string().ends_with(".tmp"));
  // Cuts the known prefix and the four characters of ".tmp" to leave the counter. With process id
  // 1234, "cache.yaml.1234.7.tmp" loses 16 characters at the front, and "7.tmp" becomes 7.
  const auto counter = [&](const fs::path& p) {
    std::string n = p.filename().string().substr(prefix.size());
    return std::stoull(n.substr(0, n.size() - 4));
  };
  // The two names must come from back-to-back calls: another call in between would also advance
  // the counter and break the difference of one.
  EXPECT_EQ(counter(b), counter(a) + 1);
  // A bare file name must stay relative with no parent, so the temporary lands in the same
  // directory as the target.
  EXPECT_EQ(temp_sibling_path("cache.yaml").parent_path(), fs::path());
}

TEST_F(AtomicFileTest, RemovesOnlyStaleTemporariesOfTheTarget) {
  using namespace std::chrono_literals;
  // Names that qualify are the target plus ".tmp", or the target plus two numeric fields and
  // ".tmp". One field, three fields, an empty field or letters in a field disqualify a name,
  // however old it is. The ages 59min and 3601s bracket the limit, which therefore lies around one
  // hour.
  const struct {
    const char* name;
    std::chrono::seconds age;
    bool removed;
  } cases[] = {
      {"cache.yaml.tmp", 2h, true},
      {"cache.yaml.1234.7.tmp", 3601s, true},
      {"cache.yaml.1234.8.tmp", 59min, false},
      {"cache.yaml.1234.9.tmp", -1h, false},  // dated in the future
      {"cache.yaml.bak", 2h, false},
      {"cache.yaml.x.7.tmp", 2h, false},
      {"cache.yaml.12.tmp", 2h, false},
      {"cache.yaml..7.tmp", 2h, false},
      {"cache.yaml.1.2.3.tmp", 2h, false},
      {"cache.yamlx.1.2.tmp", 2h, false},
      {"other.tmp", 2h, false},
      {"cache.yaml", 2h, false},
  };
  for (const auto& c : cases) {
    write_plain(dir_ / c.name, "x");
    // The time is set after the write, because writing would reset it to now.
    age(dir_ / c.name, c.age);
  }
  // A stale-looking directory is not a file to remove.
  fs::create_directory(dir_ / "cache.yaml.5.5.tmp");
  age(dir_ / "cache.yaml.5.5.tmp", std::chrono::hours(2));

  remove_stale_temp_siblings(dir_ / "cache.yaml");
  const std::set<std::string> left = names();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both directions are checked: a stale temporary must be gone, and every other name must still
    // be present.
    EXPECT_EQ(left.count(c.name) == 0, c.removed);
  }
  EXPECT_EQ(left.count("cache.yaml.5.5.tmp"), 1u);
}

TEST_F(AtomicFileTest, IgnoresTargetsItCannotExamine) {
  // This old file matches the pattern for a target named "a" in dir_. It would vanish if the first
  // call below fell back from its missing directory to this one.
  write_plain(dir_ / "a.tmp", "x");
  age(dir_ / "a.tmp", std::chrono::hours(2));
  remove_stale_temp_siblings(dir_ / "missing-dir" / "a");
  remove_stale_temp_siblings(dir_ / "\xff");  // name not UTF-8
  remove_stale_temp_siblings(fs::path("/"));  // no file name
  EXPECT_EQ(names().count("a.tmp"), 1u);
}

TEST_F(AtomicFileTest, WritesNewFileOwnerOnly) {
  // With an empty mask the process removes no permission bits, so the 0600 checked below has to
  // come from the mode the writer itself asks for. The mask is process-wide, so it is restored
  // before any assertion can leave the test.
  const mode_t old_mask = ::umask(0);
  auto done = write_file_atomic(dir_ / "new.json", std::string_view("{}"));
  ::umask(old_mask);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(read(dir_ / "new.json"), "{}");
  EXPECT_EQ(mode_of(dir_ / "new.json"), 0600u);
  EXPECT_EQ(names(), std::set<std::string>{"new.json"});
}

TEST_F(AtomicFileTest, ReplacesContentAndKeepsMode) {
  const fs::path target = dir_ / "config.yaml";
  // The old text is longer than the new one, so overwriting in place without truncating would show
  // up as a leftover tail.
  write_plain(target, "old content that is longer");
  ASSERT_EQ(::chmod(target.c_str(), 0664), 0);
  const mode_t old_mask = ::umask(022);  // would narrow 0664 to 0644
  auto done = write_file_atomic(target, std::string_view("new"));
  ::umask(old_mask);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(mode_of(target), 0664u);
  EXPECT_EQ(names(), std::set<std::string>{"config.yaml"});
}

TEST_F(AtomicFileTest, RemovesStaleTemporariesBeforeWriting) {
  const fs::path target = dir_ / "selector-cache.json";
  // Two numeric fields and an age of two hours make this a stale temporary, though the process id
  // and counter in its name need not belong to this run.
  write_plain(dir_ / "selector-cache.json.1.1.tmp", "left by a crash");
  age(dir_ / "selector-cache.json.1.1.tmp", std::chrono::hours(2));
  ASSERT_TRUE(write_file_atomic(target, std::string_view("{}")).has_value());
  EXPECT_EQ(names(), std::set<std::string>{"selector-cache.json"});
}

// A link planted under the next temporary names must not redirect the write.
TEST_F(AtomicFileTest, SkipsPlantedTemporaryNames) {
  const fs::path target = dir_ / "fakeip.json";
  const fs::path victim = dir_ / "victim";
  write_plain(victim, "keep");
  // The counter's next two values, planted as links to the victim.
  const std::string probe = temp_sibling_path(target).string();
  // Finds the dot in front of the counter by searching backwards from the last character before
  // ".tmp". For "fakeip.json.1234.7.tmp" the search starts at the 7, and base becomes
  // "fakeip.json.1234.".
  const std::string base = probe.substr(0, probe.rfind('.', probe.size() - 5) + 1);
  // stoull stops at the first non-digit, so "7.tmp" parses as 7 and next is 8. Drawing the probe
  // name used up 7 itself.
  const std::uint64_t next = std::stoull(probe.substr(base.size())) + 1;
  // With next at 8, the names 8 and 9 are occupied, so the write has to get past two collisions in
  // a row before it finds a free name. The links are brand new, so the sweep for stale files does
  // not clear them away first.
  for (std::uint64_t n = next; n < next + 2; ++n)
    fs::create_symlink(victim, base + std::to_string(n) + ".tmp");

  auto done = write_file_atomic(target, std::string_view("data"));
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(read(target), "data");
  EXPECT_EQ(read(victim), "keep");
  // The planted link is still a link, so the writer neither replaced it nor renamed it onto the
  // target.
  EXPECT_TRUE(fs::is_symlink(base + std::to_string(next) + ".tmp"));
}

TEST_F(AtomicFileTest, FailuresLeaveNoTemporary) {
  // The directory is missing: creating the temporary fails.
  auto missing = write_file_atomic(dir_ / "no-such-dir" / "f", std::string_view("x"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);

  // The target is a non-empty directory: the rename fails.
  fs::create_directory(dir_ / "busy");
  write_plain(dir_ / "busy" / "inner", "x");
  auto blocked = write_file_atomic(dir_ / "busy", std::string_view("x"));
  ASSERT_FALSE(blocked.has_value());
  // The temporary had been created by the time the rename failed, so this listing shows that it
  // was removed on the error path.
  EXPECT_EQ(names(), std::set<std::string>{"busy"});
  EXPECT_EQ(read(dir_ / "busy" / "inner"), "x");
}

TEST_F(AtomicFileTest, StepsTellTheRenameApart) {
  const std::string_view x = "x";
  // The stepwise function takes raw bytes, so the text is viewed as such without a copy; the
  // literal behind it outlives the span.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(x.data()), x.size());
  auto missing = write_file_atomic_steps(dir_ / "no-such-dir" / "f", bytes);
  ASSERT_FALSE(missing.has_value());
  // A failure to create the temporary counts as the Write step, which tells the caller that the
  // rename was not reached.
  EXPECT_EQ(missing.error().step, AtomicWriteError::Step::Write);
  EXPECT_EQ(missing.error().error.kind(), IoErrorKind::NotFound);

  fs::create_directory(dir_ / "busy");
  write_plain(dir_ / "busy" / "inner", "x");
  auto blocked = write_file_atomic_steps(dir_ / "busy", bytes);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().step, AtomicWriteError::Step::Rename);
  // The temporary it tried to move, a sibling of the target, now gone.
  EXPECT_EQ(blocked.error().temp.parent_path(), dir_);
  // The error carries the path of the temporary, named after the target like any other sibling,
  // even though the file itself is already deleted.
  EXPECT_TRUE(blocked.error().temp.filename().string().starts_with("busy."));
  EXPECT_FALSE(fs::exists(blocked.error().temp));
  EXPECT_EQ(names(), std::set<std::string>{"busy"});
}

TEST_F(AtomicFileTest, BackupKeepsThePreviousFileByLink) {
  const fs::path target = dir_ / "config.yaml";
  const fs::path backup = dir_ / "config.yaml.bak";

  // No file yet: nothing to keep.
  ASSERT_TRUE(write_file_atomic_with_backup(target, "one", backup).has_value());
  EXPECT_EQ(names(), (std::set<std::string>{"config.yaml"}));
  EXPECT_EQ(mode_of(target), 0600u);

  // 0640 differs from the 0600 given to new files, so finding it after the next save shows that
  // the mode was taken over from the previous file.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  struct stat before;
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  ASSERT_TRUE(write_file_atomic_with_backup(target, "two", backup).has_value());
  EXPECT_EQ(read(target), "two");
  EXPECT_EQ(read(backup), "one");
  EXPECT_EQ(mode_of(target), 0640u);
  // The old file itself became the backup: linked, never moved away first.
  struct stat kept;
  ASSERT_EQ(::stat(backup.c_str(), &kept), 0);
  // An equal inode number means the backup is the same file as before, not a copy of its bytes.
  EXPECT_EQ(kept.st_ino, before.st_ino);
  // A count of one means no other name still refers to the old file: the target now names the new
  // file, and no temporary link is left.
  EXPECT_EQ(kept.st_nlink, 1u);

  // The next save replaces the older backup.
  ASSERT_TRUE(write_file_atomic_with_backup(target, "three", backup).has_value());
  EXPECT_EQ(read(target), "three");
  // The backup goes one generation back: after saving "one", "two" and "three" it holds "two", and
  // "one" is gone.
  EXPECT_EQ(read(backup), "two");
  EXPECT_EQ(names(), (std::set<std::string>{"config.yaml", "config.yaml.bak"}));
}

TEST_F(AtomicFileTest, FailedBackupDoesNotStopTheWrite) {
  const fs::path target = dir_ / "config.yaml";
  const fs::path backup = dir_ / "config.yaml.bak";
  write_plain(target, "old");
  // A non-empty directory where the backup goes cannot be renamed over.
  fs::create_directories(backup / "inner");
  // The save reports success although no backup could be made, so a caller cannot tell from the
  // result whether the backup is current.
  ASSERT_TRUE(write_file_atomic_with_backup(target, "new", backup).has_value());
  EXPECT_EQ(read(target), "new");
  EXPECT_TRUE(fs::is_directory(backup / "inner"));
  // Neither the temporary for the content nor one for the backup link may remain after the failed
  // backup.
  EXPECT_EQ(names(), (std::set<std::string>{"config.yaml", "config.yaml.bak"}));
}

}  // namespace
}  // namespace vesk::common
