#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/async_test.hpp"

namespace vesk::platform {
namespace {

namespace asio = boost::asio;
using Lines = std::vector<std::pair<ChildOutput, std::string>>;

class ChildProcessTest : public test::AsyncTest {
 protected:
  std::unique_ptr<ChildProcess> start(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    auto child = ChildProcess::spawn(io_.get_executor(), ChildCommand{std::move(argv), std::move(env)},
                                     [this](ChildOutput which, std::string_view line) {
                                       lines.emplace_back(which, std::string(line));
                                     });
    EXPECT_TRUE(child.has_value()) << child.error().message();
    return child ? std::move(*child) : nullptr;
  }

  Lines lines;
};

TEST_F(ChildProcessTest, HandsOverStdoutLinesAndTheExitCode) {
  // /bin/echo is not a shell: the argument with a semicolon and a dollar
  // sign arrives as one word.
  auto child = start({"/bin/echo", "hello", "a; $HOME"});
  ASSERT_TRUE(child);
  EXPECT_GT(child->pid(), 0);
  EXPECT_EQ(run(child->wait()), (ChildExit{.code = 0, .signal = 0}));
  EXPECT_EQ(lines, (Lines{{ChildOutput::Stdout, "hello a; $HOME"}}));
}

TEST_F(ChildProcessTest, SplitsLinesAcrossReadsAndKeepsTheLastPartialOne) {
  // printf, found on the PATH: a CRLF line, an empty line, a line of exactly
  // the cap, a longer one, and a last line without its newline.
  const std::string exact_line(kMaxChildLineBytes, 'y');
  const std::string long_line(kMaxChildLineBytes + 10, 'x');
  auto out = start({"printf", "a\\r\\nb\\n\\n%s\\n%s\\nc", exact_line, long_line});
  ASSERT_TRUE(out);
  EXPECT_EQ(run(out->wait()).code, 0);
  EXPECT_EQ(lines, (Lines{{ChildOutput::Stdout, "a"},
                          {ChildOutput::Stdout, "b"},
                          {ChildOutput::Stdout, ""},
                          {ChildOutput::Stdout, exact_line},
                          {ChildOutput::Stdout, long_line.substr(0, kMaxChildLineBytes)},
                          {ChildOutput::Stdout, long_line.substr(kMaxChildLineBytes)},
                          {ChildOutput::Stdout, "c"}}));

  lines.clear();
  auto err = start({"/bin/cat", "/nonexistent/vesk-child-test"});
  ASSERT_TRUE(err);
  EXPECT_EQ(run(err->wait()).code, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, ChildOutput::Stderr);
  EXPECT_NE(lines[0].second.find("/nonexistent/vesk-child-test"), std::string::npos) << lines[0].second;
}

TEST_F(ChildProcessTest, TheChildGetsExactlyTheGivenEnvironmentAndNoInput) {
  auto env = start({"/usr/bin/env"}, {"A=1", "B=two words"});
  ASSERT_TRUE(env);
  EXPECT_EQ(run(env->wait()).code, 0);
  EXPECT_EQ(lines, (Lines{{ChildOutput::Stdout, "A=1"}, {ChildOutput::Stdout, "B=two words"}}));

  // cat reads the null device: it ends at once instead of waiting.
  lines.clear();
  auto cat = start({"/bin/cat"});
  ASSERT_TRUE(cat);
  EXPECT_EQ(run(cat->wait()).code, 0);
  EXPECT_TRUE(lines.empty());

  EXPECT_FALSE(current_environment().empty());
}

// A socket opened without close-on-exec, as Asio opens them, must not reach
// the child: a copy there keeps the connection open after we close ours.
TEST_F(ChildProcessTest, TheChildGetsNoDescriptorBeyondTheStandardThree) {
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  int high = ::fcntl(sock, F_DUPFD, 100);
  ::close(sock);
  ASSERT_GE(high, 100);
  auto probe = start({"/bin/sh", "-c", "[ -e /proc/self/fd/" + std::to_string(high) + " ] && echo inherited; exit 0"});
  ASSERT_TRUE(probe);
  EXPECT_EQ(run(probe->wait()).code, 0);
  ::close(high);
  EXPECT_TRUE(lines.empty());
}

TEST_F(ChildProcessTest, RefusesWhatCannotBeStarted) {
  auto missing = ChildProcess::spawn(io_.get_executor(), ChildCommand{{"/nonexistent/vesk-program"}, {}}, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  auto not_on_path = ChildProcess::spawn(io_.get_executor(), ChildCommand{{"vesk-no-such-program"}, {}}, nullptr);
  EXPECT_FALSE(not_on_path.has_value());
  auto empty = ChildProcess::spawn(io_.get_executor(), ChildCommand{}, nullptr);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), std::errc::invalid_argument);
}

// A child that would run for a minute ends when its owner drops the object,
// and is reaped by the runtime afterwards.
TEST_F(ChildProcessTest, DroppingTheOwnerKillsTheChild) {
  auto child = start({"/bin/sleep", "60"});
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  EXPECT_EQ(::kill(pid, 0), 0);
  child.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Once reaped, the pid no longer names a process of ours.
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) io_.run_for(std::chrono::milliseconds(10));
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // no zombie left for us to collect
}

// A waiter sees the signal that ended the child.
TEST_F(ChildProcessTest, ReportsTheEndingSignal) {
  auto child = start({"/bin/sleep", "60"});
  ASSERT_TRUE(child);
  ::kill(child->pid(), SIGTERM);
  EXPECT_EQ(run(child->wait()), (ChildExit{.code = -1, .signal = SIGTERM}));
}

}  // namespace
}  // namespace vesk::platform
