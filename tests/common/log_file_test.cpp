/*
 * Checks the path from a log line to a file on disk. The DailyFile tests drive a writer with a
 * substitute clock and read the files back; the NonBlockingWriter tests put a queue and a worker
 * thread in front of a sink. StallingSink holds that worker inside write, so a test can fill the
 * queue to a known depth before it calls release.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/log/daily_file.hpp"
#include "common/log/nonblocking.hpp"

namespace vesk::common::log {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// Gives each test its own directory. Tests declare it before any writer, so it is destroyed last,
// after the writers inside it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so the template has to be a mutable string.
    std::string tmpl = (fs::temp_directory_path() / "vesk-log-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Returns the whole content; a file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DailyFile, FileNamePerUtcDay) {
  EXPECT_EQ(daily_log_file_name(sys_days{2025y / March / 1}), "vesk.2025-03-01.log");
  EXPECT_EQ(daily_log_file_name(sys_days{2024y / December / 31}), "vesk.2024-12-31.log");
}

TEST(DailyFile, SwitchesAtUtcMidnightAndAppends) {
  TempDir dir;
  const sys_days day1{2025y / March / 1};
  const auto f1 = dir.path() / "vesk.2025-03-01.log";
  const auto f2 = dir.path() / "vesk.2025-03-02.log";
  {
    // The temporary stream is closed at the end of the statement, so the earlier content is on
    // disk before the writer opens the file.
    std::ofstream(f1) << "earlier run\n";
  }
  // The clock lambda shares this value with the test, so assigning to it moves time for the writer
  // without any waiting.
  auto now = std::make_shared<system_clock::time_point>(day1 + 23h + 59min + 59s);
  auto writer = DailyFileWriter::open(dir.path(), [now] { return *now; });
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  (*writer)->write("one\n");
  *now = day1 + 24h;  // midnight: the next line opens the next day's file
  (*writer)->write("two\n");
  *now = day1 + 47h;
  (*writer)->write("three\n");
  // The writer is still open here, so this also requires each line to reach the file without a
  // close.
  EXPECT_EQ(read_file(f1), "earlier run\none\n");
  EXPECT_EQ(read_file(f2), "two\nthree\n");
  // Nothing is ever deleted.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// The file must exist after open alone, before any line is written.
TEST(DailyFile, OpenCreatesTodaysFile) {
  TempDir dir;
  auto writer = DailyFileWriter::open(dir.path(), [] { return sys_days{2030y / July / 4} + 1h; });
  ASSERT_TRUE(writer.has_value());
  EXPECT_TRUE(fs::exists(dir.path() / "vesk.2030-07-04.log"));
}

// Opening does not create the directory; that is the job of create_log_directory.
TEST(DailyFile, OpenFailsInAMissingDirectory) {
  TempDir dir;
  auto writer = DailyFileWriter::open(dir.path() / "absent");
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error(), std::errc::no_such_file_or_directory);
}

TEST(DailyFile, CreateLogDirectory) {
  TempDir dir;
  const auto deep = dir.path() / "a" / "b" / "logs";
  ASSERT_TRUE(create_log_directory(deep).has_value());
  // The parents are checked as well as the last directory, because all three are created by the
  // one call.
  for (const auto& p : {dir.path() / "a", dir.path() / "a" / "b", deep}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u & ~0u) << p;
  }
  EXPECT_TRUE(create_log_directory(deep).has_value());  // already there
  // A regular file in the middle of the path makes creation fail, unlike a directory that already
  // exists.
  std::ofstream(dir.path() / "file") << "x";
  auto r = create_log_directory(dir.path() / "file" / "logs");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::errc::not_a_directory);
}

// A sink that blocks inside write until released, so the writer thread can
// be held with a known number of lines taken.
class StallingSink final : public LogSink {
 public:
  // Held by shared pointer from both the test and the sink, so it stays valid for a worker that
  // outlives its writer.
  struct Control {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    int entered = 0;
    std::vector<std::string> lines;
  };
  explicit StallingSink(std::shared_ptr<Control> c) : c_(std::move(c)) {}
  // Counts the entry before blocking, so the test can tell that the worker has taken a line.
  // Waiting gives up the mutex, which lets wait_entered and release lock it. The released flag is
  // never reset, so later lines pass straight through.
  void write(std::string line) override {
    std::unique_lock lock(c_->mutex);
    ++c_->entered;
    c_->cv.notify_all();
    c_->cv.wait(lock, [&] { return c_->released; });
    c_->lines.push_back(std::move(line));
  }

 private:
  std::shared_ptr<Control> c_;
};

// The predicate makes this return at once if the worker got there first, so an early notification
// is not missed.
void wait_entered(StallingSink::Control& c) {
  std::unique_lock lock(c.mutex);
  c.cv.wait(lock, [&] { return c.entered > 0; });
}

void release(StallingSink::Control& c) {
  std::lock_guard lock(c.mutex);
  c.released = true;
  c.cv.notify_all();
}

TEST(NonBlockingWriter, FullQueueDropsNewLines) {
  auto control = std::make_shared<StallingSink::Control>();
  NonBlockingWriter writer(std::make_unique<StallingSink>(control));
  writer.write("first\n");
  wait_entered(*control);  // the thread holds "first"; the queue is empty
  // Exactly fills the queue. Without wait_entered above, "first" might still occupy a slot and one
  // of these lines would be dropped.
  for (std::size_t i = 0; i < kLogQueueCapacity; ++i) writer.write("kept\n");
  EXPECT_EQ(writer.dropped(), 0u);
  // A full queue drops the new line and counts it; write must not block here, as the worker is
  // still stalled.
  writer.write("lost 1\n");
  writer.write("lost 2\n");
  EXPECT_EQ(writer.dropped(), 2u);
  release(*control);
  // The release has to come first, so that the worker can drain the queue: the held line plus the
  // full capacity.
  writer.shutdown();
  std::lock_guard lock(control->mutex);
  ASSERT_EQ(control->lines.size(), kLogQueueCapacity + 1);
  EXPECT_EQ(control->lines.front(), "first\n");
  EXPECT_EQ(control->lines.back(), "kept\n");
}

TEST(NonBlockingWriter, ShutdownDrainsPendingLinesInOrder) {
  TempDir dir;
  auto file = DailyFileWriter::open(dir.path(), [] { return sys_days{2025y / March / 1}; });
  ASSERT_TRUE(file.has_value());
  {
    NonBlockingWriter writer(std::move(*file));
    for (int i = 0; i < 1000; ++i) writer.write(std::to_string(i) + "\n");
    writer.shutdown();
    // After shutdown a line is counted as dropped instead of being written.
    writer.write("after\n");  // dropped: the writer is gone
    EXPECT_EQ(writer.dropped(), 1u);
  }
  std::string expected;
  for (int i = 0; i < 1000; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(read_file(dir.path() / "vesk.2025-03-01.log"), expected);
}

TEST(NonBlockingWriter, ShutdownSignalThatCannotBeQueuedIsReported) {
  auto control = std::make_shared<StallingSink::Control>();
  // With capacity 4, one line is held by the worker and four fill the queue, which leaves no slot
  // for the shutdown signal.
  auto writer = std::make_unique<NonBlockingWriter>(std::make_unique<StallingSink>(control), 4);
  writer->write("held\n");
  wait_entered(*control);
  for (int i = 0; i < 4; ++i) writer->write("queued\n");
  ::testing::internal::CaptureStdout();
  writer->shutdown();  // waits the signal timeout, then gives up
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Failed to send shutdown signal to logging worker. Error: timed out waiting on "
            "send operation\n");
  // Destroyed before the release on purpose: the destructor has to return while the worker is
  // still blocked in the sink.
  writer.reset();  // the stalled thread is left behind, not joined
  release(*control);
}

}  // namespace
}  // namespace vesk::common::log
