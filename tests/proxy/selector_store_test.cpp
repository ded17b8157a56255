/*
 * Checks a store that keeps one chosen member per group, in memory and in a JSON file. A test
 * opens the store on a path in a temporary folder, makes selections, and compares the memory, the
 * file and the captured log. A selection changes memory at once and hands back a one-shot receiver
 * that yields the outcome when its write has ended, so a test must await that receiver before it
 * reads the file. Reopening the path gives a second store that knows only what reached the disk.
 */
#include "proxy/group/selector_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vesk::proxy {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> tmp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
  return out;
}

// Expected lines begin with this, so the level and the log target are checked along with the
// message.
constexpr std::string_view kWarnPrefix = "WARN vesk_proxy::group::selector_store: ";

class SelectorStoreTest : public vesk::test::AsyncTest {
 protected:
  // set: one selection, awaited until its write has ended.
  bool set(const SelectorStorePtr& store, std::string_view group, std::string_view member) {
    // The receiver is awaited on the fixture's loop; one that closes without a value counts as a
    // failed write.
    auto done = selector_store_set(store, io_.get_executor(), group, member);
    return run([&]() -> boost::asio::awaitable<bool> {
      auto r = co_await done.recv();
      co_return r.value_or(false);
    }());
  }

  fs::path path() const { return dir_ / kSelectorStoreFileName; }

  vesk::test::TempDir dir_{"vesk-selector"};
};

TEST_F(SelectorStoreTest, OpenReadsOrWarns) {
  struct Case {
    const char* what;
    // An empty string is itself a case, an empty file that must warn, so a missing file needs its
    // own marker.
    std::string content;  // "<none>": no file
    Selections want;
    std::string warning;  // empty: none
  };
  const std::string malformed = std::string(kWarnPrefix) + "selector store: malformed JSON, starting empty path=";
  const Case cases[] = {
      {"no file", "<none>", {}, ""},
      {"an object of strings", " {\"Proxy\": \"node-a\", \"g\": \"\"}\n", {{"Proxy", "node-a"}, {"g", ""}}, ""},
      {"a repeated group keeps the later value", "{\"g\": \"a\", \"g\": \"b\"}", {{"g", "b"}}, ""},
      {"null", "null", {}, malformed},
      {"an array", "[\"a\"]", {}, malformed},
      {"a numeric value", "{\"g\": 1}", {}, malformed},
      {"trailing text", "{\"g\": \"a\"} x", {}, malformed},
      {"empty file", "", {}, malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path());
    if (c.content != "<none>") write_text(path(), c.content);
    // Captured from trace level up, so the quiet cases prove that opening logs nothing at all, not
    // just no warning.
    vesk::test::LogCapture log("trace");
    SelectorStorePtr store = open_selector_store(path());
    EXPECT_EQ(store->snapshot(), c.want);
    EXPECT_FALSE(store->dirty());
    auto events = log.events();
    if (c.warning.empty()) {
      EXPECT_EQ(events, std::vector<std::string>{});
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_TRUE(events[0].starts_with(c.warning + path().string() + " error=")) << events[0];
    }
  }
  // The file is still the last case's empty one. A group that was not chosen gives nullopt, which
  // differs from a stored "".
  EXPECT_EQ(selector_store_get(*open_selector_store(path()), "absent"), std::nullopt);
}

TEST_F(SelectorStoreTest, UnreadableFileWarns) {
  fs::create_directory(path());  // a directory cannot be read as the file
  vesk::test::LogCapture log("warn");
  SelectorStorePtr store = open_selector_store(path());
  EXPECT_TRUE(store->snapshot().empty());
  auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with(std::string(kWarnPrefix) + "selector store: read failed, starting empty path=" +
                                    path().string() + " error="))
      << events[0];
}

TEST_F(SelectorStoreTest, WritesPrettyJsonOnlyWhenSomethingChanged) {
  SelectorStorePtr store = open_selector_store(path());
  EXPECT_TRUE(set(store, "url-test", ""));
  EXPECT_TRUE(set(store, "Proxy", "node-a"));
  // Keys come out in byte order, not in order of selection: "Proxy" precedes "url-test" though it
  // was set second. There is no newline at the end.
  EXPECT_EQ(read_text(path()), "{\n  \"Proxy\": \"node-a\",\n  \"url-test\": \"\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(selector_store_get(*store, "Proxy"), "node-a");

  // The same choice again writes nothing: a removed file stays removed.
  fs::remove(path());
  EXPECT_TRUE(set(store, "Proxy", "node-a"));
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_TRUE(set(store, "Proxy", "node-b"));
  // One changed group rewrites the whole map, so url-test is back in the file that was removed
  // above.
  EXPECT_EQ(open_selector_store(path())->snapshot(), (Selections{{"Proxy", "node-b"}, {"url-test", ""}}));
}

TEST_F(SelectorStoreTest, FailedWriteIsRetriedByTheNextSelection) {
  // A regular file where the folder should be: the write cannot succeed.
  const fs::path blocked = dir_ / "home";
  write_text(blocked, "not a folder");
  SelectorStorePtr store = open_selector_store(blocked / kSelectorStoreFileName);
  {
    // Capture starts after the open, so the one event counted belongs to the failed write.
    vesk::test::LogCapture log("warn");
    EXPECT_FALSE(set(store, "g", "a"));
    auto events = log.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].starts_with(std::string(kWarnPrefix) + "selector store: persist failed path=")) << events[0];
  }
  // This mark sets the next call apart from the repeated choice in the test above: the member is
  // the same, but the store is dirty, so it is written.
  EXPECT_TRUE(store->dirty());
  EXPECT_EQ(selector_store_get(*store, "g"), "a");  // still in effect

  // Once the folder can be made, the same choice is written.
  fs::remove(blocked);
  EXPECT_TRUE(set(store, "g", "a"));
  EXPECT_FALSE(store->dirty());
  EXPECT_EQ(read_text(blocked / kSelectorStoreFileName), "{\n  \"g\": \"a\"\n}");

  // A failing rename (a folder in the file's place) leaves no temporary.
  SelectorStorePtr over_dir = open_selector_store(path());
  // Made after the open, so the store starts clean from an absent file and only the write meets
  // the folder.
  fs::create_directory(path());
  vesk::test::LogCapture log("warn");
  EXPECT_FALSE(set(over_dir, "g", "b"));
  EXPECT_TRUE(log.contains("selector store: persist failed"));
  EXPECT_TRUE(tmp_files(dir_.path()).empty());
}

TEST_F(SelectorStoreTest, TwoPendingSelectionsBothReachTheFile) {
  SelectorStorePtr store = open_selector_store(path());
  // Neither call is awaited before the other is made, so the second selection can arrive while the
  // first write is still pending; neither may be lost.
  auto first = selector_store_set(store, io_.get_executor(), "a", "x");
  auto second = selector_store_set(store, io_.get_executor(), "b", "y");
  EXPECT_EQ(selector_store_get(*store, "b"), "y");  // in memory before any write ends
  EXPECT_TRUE(run([&]() -> boost::asio::awaitable<bool> {
    auto one = co_await first.recv();
    auto two = co_await second.recv();
    co_return one.value_or(false) && two.value_or(false);
  }()));
  EXPECT_EQ(read_text(path()), "{\n  \"a\": \"x\",\n  \"b\": \"y\"\n}");
}

TEST_F(SelectorStoreTest, RemovedFolderIsRecreated) {
  const fs::path home = dir_ / "a" / "b";
  SelectorStorePtr store = open_selector_store(home / kSelectorStoreFileName);
  EXPECT_TRUE(set(store, "g", "x"));
  fs::remove_all(dir_ / "a");
  // The member has to differ from "x": the store is clean, and the same choice would return true
  // without writing, leaving the folder missing.
  EXPECT_TRUE(set(store, "g", "y"));
  EXPECT_EQ(read_text(home / kSelectorStoreFileName), "{\n  \"g\": \"y\"\n}");
}

TEST_F(SelectorStoreTest, OpenSweepsOnlyStaleTemporaries) {
  // The two names differ in one digit only, so age alone decides which is removed.
  const fs::path stale = dir_ / (std::string(kSelectorStoreFileName) + ".1234.0.tmp");
  const fs::path fresh = dir_ / (std::string(kSelectorStoreFileName) + ".1234.1.tmp");
  write_text(stale, "{}");
  write_text(fresh, "{}");
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::seconds(3601));
  (void)open_selector_store(path());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
}

TEST_F(SelectorStoreTest, FirstOpenedStoreIsTheProcessWideOne) {
  SelectorStorePtr first = open_selector_store(path());
  // Not compared with the first store: another test in the same process may have opened one
  // earlier, and that one stays registered.
  SelectorStorePtr registered = global_selector_store();
  ASSERT_NE(registered, nullptr);
  SelectorStorePtr second = open_selector_store(dir_ / "other.json");
  EXPECT_NE(second, registered);
  EXPECT_EQ(global_selector_store(), registered);
}

// Selections from many threads at once: every one ends up in the file, and
// the map is never held across a write.
TEST(SelectorStoreStress, ConcurrentSelectionsAllReachTheFile) {
  vesk::test::TempDir dir("vesk-selector");
  const fs::path file = dir / kSelectorStoreFileName;
  SelectorStorePtr store = open_selector_store(file);
  boost::asio::io_context io;
  constexpr int kThreads = 4;
  constexpr int kGroups = 10;
  // One list per thread, so the threads share the store and the loop's executor but no vector, and
  // no lock is needed here.
  std::vector<common::oneshot::Receiver<bool>> pending[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int g = 0; g < kGroups; ++g) {
        const std::string group = "g" + std::to_string(t) + "-" + std::to_string(g);
        pending[t].push_back(selector_store_set(store, io.get_executor(), group, "m" + std::to_string(g)));
        (void)selector_store_get(*store, group);
      }
    });
  for (auto& th : threads) th.join();
  for (auto& list : pending)
    for (auto& done : list)
      EXPECT_TRUE(vesk::test::run_awaitable(io, [&]() -> boost::asio::awaitable<bool> {
        auto r = co_await done.recv();
        co_return r.value_or(false);
      }()));
  Selections on_disk = open_selector_store(file)->snapshot();
  // Group names such as g2-7 are unique, 4 threads times 10 groups, so 40 entries show that no
  // write put back an older map without a later selection.
  EXPECT_EQ(on_disk.size(), static_cast<std::size_t>(kThreads * kGroups));
  EXPECT_EQ(on_disk, store->snapshot());
  EXPECT_FALSE(store->dirty());
}

}  // namespace
}  // namespace vesk::proxy
