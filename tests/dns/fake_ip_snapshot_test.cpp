/*
 * Checks the snapshot file that carries the fake address table across restarts: its JSON text, how
 * strictly it is parsed, and how it is replaced on disk. Text tests call serialize_snapshot and
 * parse_snapshot directly; file tests go through persist_snapshot and load_snapshot in a folder of
 * their own. The crash test forks a child, whose flag makes this binary's rename() kill it after
 * the temporary file is written. The parent then checks that the old file still loads and that the
 * temporary is swept once old enough.
 */
#include "dns/fake_ip_snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

// The crash test needs the writer to die between its write and its rename:
// this binary's rename() kills the process when asked to, and otherwise does
// what the C library's does.
namespace {
// Set only in the forked child, whose memory is separate, so the parent's own renames keep
// working.
volatile std::sig_atomic_t g_die_at_rename = 0;
}  // namespace

// A definition in the executable takes the place of the C library's for calls made through the
// symbol rename, so the rename in persist_snapshot ends up here. renameat with AT_FDCWD on both
// sides resolves relative paths against the working directory, as rename does.
extern "C" int rename(const char* from, const char* to) noexcept {
  // SIGKILL cannot be caught, so no destructor or cleanup code runs and the temporary file stays
  // on disk.
  if (g_die_at_rename) ::kill(::getpid(), SIGKILL);
  return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}

namespace vesk::dns {
namespace {

namespace fs = std::filesystem;
using common::IpAddr;

IpAddr fake_ip_snapshot_ip(std::string_view s) { return *common::parse_ip_addr(s); }

std::string fake_ip_snapshot_read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

class SnapshotFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vesk_fakeip_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(PersistedSnapshot, SerialisesCompactlyInKeyOrder) {
  PersistedSnapshot s;
  s.entries.emplace("example.org", fake_ip_snapshot_ip("198.18.0.4"));
  s.offset = fake_ip_snapshot_ip("198.18.0.4");
  EXPECT_EQ(serialize_snapshot(s), R"({"entries":{"example.org":"198.18.0.4"},"offset":"198.18.0.4","cycle":false})");

  PersistedSnapshot empty;
  EXPECT_EQ(serialize_snapshot(empty), R"({"entries":{},"offset":null,"cycle":false})");

  PersistedSnapshot odd;
  odd.entries.emplace("quote\"back\\slash", fake_ip_snapshot_ip("fd00::4"));
  // 0xff is not valid UTF-8. It comes back as U+FFFD, the bytes EF BF BD, so such a key does not
  // survive the round trip unchanged.
  odd.entries.emplace("bad\xff", fake_ip_snapshot_ip("fd00::5"));
  odd.cycle = true;
  auto back = parse_snapshot(serialize_snapshot(odd));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->entries.at("quote\"back\\slash"), fake_ip_snapshot_ip("fd00::4"));
  EXPECT_EQ(back->entries.at("bad\xEF\xBF\xBD"), fake_ip_snapshot_ip("fd00::5"));
  EXPECT_EQ(back->offset, std::nullopt);
  EXPECT_TRUE(back->cycle);
}

TEST(PersistedSnapshot, ParsesWellFormedFiles) {
  struct Case {
    std::string_view name, json;
    std::size_t entries;
    std::optional<std::string_view> offset;
    bool cycle;
  };
  // Key order is free, and unknown keys are skipped with all they contain: the "entries" inside
  // "extra" must not be taken for the real one.
  const Case cases[] = {
      {"all keys", R"({"entries":{"a.example":"198.18.0.4","b.example":"fd00::5"},"offset":"198.18.0.5","cycle":true})",
       2, "198.18.0.5", true},
      {"offset missing", R"({"entries":{},"cycle":false})", 0, std::nullopt, false},
      {"offset null", R"({"cycle":false,"offset":null,"entries":{}})", 0, std::nullopt, false},
      {"other keys ignored, nested too",
       R"({"version":[1,{"x":{"y":[null]}}],"entries":{"a":"10.0.0.4"},"extra":{"entries":5},"cycle":false})", 1,
       std::nullopt, false},
      {"white space around", " \n{ \"entries\" : { } , \"cycle\" : false }\n\t ", 0, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = parse_snapshot(c.json);
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->entries.size(), c.entries);
    EXPECT_EQ(s->offset, c.offset ? std::optional(fake_ip_snapshot_ip(*c.offset)) : std::nullopt);
    EXPECT_EQ(s->cycle, c.cycle);
  }
}

TEST(PersistedSnapshot, RejectsMalformedFiles) {
  struct Case {
    std::string_view json, error;
  };
  // Each row breaks one rule. Repeated keys are refused rather than letting the last one win, a
  // number with a leading zero such as 010 is not accepted in an address, and text after the
  // closing brace is a syntax error.
  const Case cases[] = {
      {R"({"offset":null,"cycle":false})", "missing field \"entries\""},
      {R"({"entries":{}})", "missing field \"cycle\""},
      {R"({"entries":{},"cycle":false,"cycle":true})", "duplicate field \"cycle\""},
      {R"({"entries":{"a":"10.0.0.4","a":"10.0.0.5"},"cycle":false})", "duplicate entry \"a\""},
      {R"({"entries":{"a":"not-an-address"},"cycle":false})", "entry \"a\": invalid address \"not-an-address\""},
      {R"({"entries":{"a":"010.0.0.4"},"cycle":false})", "entry \"a\": invalid address \"010.0.0.4\""},
      {R"({"entries":{"a":4},"cycle":false})", "entry \"a\" is not a string"},
      {R"({"entries":{"a":["10.0.0.4"]},"cycle":false})", "entry \"a\" is not a string"},
      {R"({"entries":[],"cycle":false})", "\"entries\" is not an object"},
      {R"({"entries":{},"cycle":"false"})", "\"cycle\" is not a boolean"},
      {R"({"entries":{},"cycle":false,"offset":4})", "\"offset\" is not a string or null"},
      {R"({"entries":{},"cycle":false,"offset":"x"})", "\"offset\": invalid address \"x\""},
      {R"([])", "the snapshot is not a JSON object"},
      {R"("entries")", "the snapshot is not a JSON object"},
      {R"({"entries":{},"cycle":false} x)", "syntax error"},
      {R"({"entries":{},"cycle":false}{})", "syntax error"},
      {R"({"entries":{},"cycle":fal)", "syntax error"},
      {"", "syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = parse_snapshot(c.json);
    ASSERT_FALSE(s.has_value());
    // Matches part of the message, because a syntax error may carry further detail.
    EXPECT_NE(s.error().find(c.error), std::string::npos) << s.error();
  }
}

TEST_F(SnapshotFileTest, LoadWarnsAndStartsFreshOnBadFiles) {
  test::LogCapture logs("warn");
  // Missing: silent.
  PersistedSnapshot s = load_snapshot(dir_ / "absent.json");
  EXPECT_TRUE(s.entries.empty());
  // Has to come before the bad files below, since captured lines add up.
  EXPECT_TRUE(logs.lines().empty());

  const fs::path corrupt = dir_ / "corrupt.json";
  write_text(corrupt, R"({"entries":{"a":"10.0.0.4"}})");
  // The entry itself is valid, but one missing field rejects the whole file; nothing is kept from
  // it.
  s = load_snapshot(corrupt);
  EXPECT_TRUE(s.entries.empty());
  EXPECT_TRUE(logs.contains("fakeip: corrupt snapshot " + corrupt.string() +
                            " (missing field \"cycle\"); starting fresh"));
  EXPECT_EQ(fake_ip_snapshot_read_text(corrupt), R"({"entries":{"a":"10.0.0.4"}})");  // left for the next write

  // A folder exists but cannot be read as a file, which is reported apart from bad content. The
  // reason in brackets depends on the system, so only the text before it is compared.
  const fs::path folder = dir_ / "folder.json";
  fs::create_directory(folder);
  s = load_snapshot(folder);
  EXPECT_TRUE(logs.contains("fakeip: cannot read " + folder.string() + " ("));

  const fs::path good = dir_ / "good.json";
  write_text(good, R"({"entries":{"A.Example":"10.0.0.4"},"offset":"10.0.0.4","cycle":true})");
  s = load_snapshot(good);
  EXPECT_EQ(s.entries.at("A.Example"), fake_ip_snapshot_ip("10.0.0.4"));  // as written
  EXPECT_EQ(s.offset, fake_ip_snapshot_ip("10.0.0.4"));
  EXPECT_TRUE(s.cycle);
}

TEST_F(SnapshotFileTest, PersistWritesAPrivateFileAndCreatesFolders) {
  const fs::path path = dir_ / "sub" / "dir" / "fakeip-v4.json";
  PersistedSnapshot s;
  s.entries.emplace("example.org", fake_ip_snapshot_ip("198.18.0.4"));
  ASSERT_TRUE(persist_snapshot(path, s));
  EXPECT_EQ(fake_ip_snapshot_read_text(path), serialize_snapshot(s));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing else is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  test::LogCapture logs("warn");
  write_text(dir_ / "blocker", "a file where a folder should be");
  // Creating the folder fails because a file has its name. The failure is returned and logged, not
  // thrown.
  EXPECT_FALSE(persist_snapshot(dir_ / "blocker" / "fakeip-v4.json", s));
  EXPECT_TRUE(logs.contains("fakeip: persist " + (dir_ / "blocker" / "fakeip-v4.json").string() + " failed: "));
}

TEST_F(SnapshotFileTest, WriterKilledBeforeRenameLeavesTheOldFileIntact) {
  const fs::path path = dir_ / "fakeip-v4.json";
  PersistedSnapshot old_state;
  old_state.entries.emplace("old.example", fake_ip_snapshot_ip("198.18.0.4"));
  ASSERT_TRUE(persist_snapshot(path, old_state));
  const std::string old_text = fake_ip_snapshot_read_text(path);

  PersistedSnapshot new_state;
  new_state.entries.emplace("new.example", fake_ip_snapshot_ip("198.18.0.5"));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    g_die_at_rename = 1;
    persist_snapshot(path, new_state);
    ::_exit(0);  // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Death by signal shows that the child got as far as the rename; a normal return would have
  // ended in _exit(0).
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  EXPECT_EQ(fake_ip_snapshot_read_text(path), old_text);
  auto loaded = load_snapshot(path);
  EXPECT_EQ(loaded.entries.count("old.example"), 1u);
  // The child's complete temporary stays behind...
  const std::string tmp_name = path.filename().string() + "." + std::to_string(child) + ".";
  // The temporary's name is the file name, the writer's process id and a further part that is not
  // checked, so files are matched by prefix.
  std::vector<fs::path> temps;
  for (const auto& e : fs::directory_iterator(dir_))
    if (e.path().filename().string().starts_with(tmp_name)) temps.push_back(e.path());
  ASSERT_EQ(temps.size(), 1u);
  // The full text is already there, so the rename is the only step between the old state and the
  // new one.
  EXPECT_EQ(fake_ip_snapshot_read_text(temps[0]), serialize_snapshot(new_state));

  // ...while it is young; a write after an hour sweeps it.
  ASSERT_TRUE(persist_snapshot(path, new_state));
  EXPECT_TRUE(fs::exists(temps[0]));
  // Moves the file's age to two hours, past the one-hour limit, so the test need not wait.
  fs::last_write_time(temps[0], fs::file_time_type::clock::now() - std::chrono::hours(2));
  ASSERT_TRUE(persist_snapshot(path, new_state));
  EXPECT_FALSE(fs::exists(temps[0]));
  EXPECT_EQ(fake_ip_snapshot_read_text(path), serialize_snapshot(new_state));
}

}  // namespace
}  // namespace vesk::dns
