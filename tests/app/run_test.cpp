/*
 * Checks run from the outside: a child process calls it once, prints what came back to standard
 * error and leaves with _Exit, and the parent matches the exit code and the text against a
 * pattern. Several cases pass a start path that reads the configuration file for real but stubs
 * the build and the loop, so the outcome rests on loading, options and logging. Parent and child
 * share one temporary folder, whose name travels in an environment variable. Path resolution is
 * tested directly, without a child.
 */
#include "app/run.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "common/bytes/base64.hpp"
#include "common/config_dir.hpp"
#include "common/log.hpp"
#include "common/log/pipeline.hpp"
#include "config/controller_settings.hpp"
#include "config/load_raw_config_file.hpp"
#include "config/test_mode.hpp"

namespace vesk::app {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// These tests are about run, not the build: the real loader with a build that
// always succeeds.
struct Built {
  config::ControllerSettings controller;
  std::vector<config::ListenerConfig> listeners;
  std::string log_level;  // empty: the process's log filter stays as it is
};

asio::awaitable<std::expected<Built, common::ContextError>> build(config::RawConfig, std::optional<fs::path>) {
  co_return Built{};
}

asio::awaitable<StartResult> loop(Built, RunLoopInputs) { co_return StartResult{}; }

// Home is the folder that holds the config file, so with -d /tmp/x and the default config.yaml it
// comes out as /tmp/x again.
StartPath loading_start_path() {
  return make_start_path(StartServices<Built>{
      .load_raw_config_file = config::load_raw_config_file,
      .resolve_home_dir = [](const fs::path& p) { return p.parent_path(); },
      .build_runtime_config = build,
      .bind_outbound_interface_early = [](const config::RawConfig&) -> OutboundBinding { return std::nullopt; },
      .run_loop = loop,
  });
}

TEST(ResolveConfigPath, DirectoryRules) {
  struct Case {
    const char* name;
    std::optional<fs::path> directory;
    fs::path config;
    fs::path expected;
  };
  // A relative result is not completed with the working directory: "home" and "config.yaml" give
  // "home/config.yaml". An absolute config path replaces the directory instead of being appended
  // to it.
  const Case cases[] = {
      {"-d joins a relative -f", "/srv/vesk", "conf/main.yaml", "/srv/vesk/conf/main.yaml"},
      {"-d joins the default", "/srv/vesk", "config.yaml", "/srv/vesk/config.yaml"},
      {"relative -d stays relative", "home", "config.yaml", "home/config.yaml"},
      {"-d leaves an absolute -f", "/srv/vesk", "/etc/vesk.yaml", "/etc/vesk.yaml"},
      {"no -d: relative -f unchanged", std::nullopt, "conf/main.yaml", "conf/main.yaml"},
      {"no -d: absolute -f unchanged", std::nullopt, "/etc/vesk.yaml", "/etc/vesk.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args args;
    args.directory = c.directory;
    args.config = c.config;
    EXPECT_EQ(resolve_config_path(args), c.expected);
  }
}

// The folder of a RunInChild case. Death-test children start afresh from
// the same executable; they find the parent's folder in the environment.
class TempDir {
 public:
  static constexpr const char* kEnv = "VESK_RUN_TEST_DIR";

  TempDir() {
    // This lookup has to come before the creation below. A child that made its own folder would
    // search for files in a different place from the one named in the parent's expected pattern.
    if (const char* inherited = std::getenv(kEnv)) {
      path_ = inherited;
      return;
    }
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer rather than
    // a string literal.
    std::string tmpl = (fs::temp_directory_path() / "vesk-run-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    owner_ = true;
    ::setenv(kEnv, path_.c_str(), 1);
  }
  ~TempDir() {
    // An instance that inherited its folder leaves it alone, since the parent still uses it. The
    // owner also clears the variable, so that the next test's TempDir creates a new folder instead
    // of picking up a deleted one.
    if (!owner_) return;
    ::unsetenv(kEnv);
    fs::remove_all(path_);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool owner_ = false;
};

// Joins the contents of the directory's entries in iteration order, which is unspecified, so the
// text is predictable only while there is a single file.
std::string read_dir_files(const fs::path& dir) {
  std::string all;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

// run installs process-wide state once, so each case runs in a child
// process, started afresh so that no earlier test's log pipeline is in it.
// The child's console output goes to standard error, where the exit check
// reads it.
class RunInChild : public testing::Test {
 protected:
  // Runs in the parent and again in the child, because the threadsafe style re-executes the test
  // up to its death statement. The second run rewrites config.yaml with the same text, so it does
  // no harm.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::ofstream(dir_.path() / "config.yaml") << "mixed-port: 7890\n";
  }
  // Call this in the child before run. The patterns expect plain text without colour codes, an
  // inherited VESK_LOG could filter out the expected lines, and the death test captures standard
  // error but not standard output.
  static void console_to_stderr() {
    ::setenv("NO_COLOR", "1", 1);
    ::unsetenv("VESK_LOG");
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  TempDir dir_;
};

TEST_F(RunInChild, TestModeLoadsTheFileBelowTheHomeDirectory) {
  const fs::path dir = dir_.path();
  // _Exit skips destructors and exit handlers, so the child flushes its report by hand first. In
  // the pattern, ".*" also spans line breaks, which lets it check the order of messages on
  // separate lines.
  EXPECT_EXIT(
      {
        console_to_stderr();
        Args args;
        args.directory = dir;
        args.test = true;  // -f defaults to config.yaml
        args.ext_ctl = "not-an-address";  // the test applies no overrides
        auto r = run(std::move(args), std::nullopt, std::nullopt, loading_start_path());
        std::fprintf(stderr, "result=%d test_mode=%d override=%s\n", r.has_value(),
                     config::config_test_mode(),
                     common::config_dir_override().value_or("none").c_str());
        std::fflush(stderr);
        std::_Exit(r ? 0 : 1);
      },
      testing::ExitedWithCode(0),
      "INFO vesk: vesk starting\\.\\.\\..*INFO vesk: Configuration test passed.*"
      "result=1 test_mode=1 override=" + dir.string());
}

// run hands the option texts to the start path: the string wins over the
// file, and the overrides reach it.
TEST_F(RunInChild, OptionsReachTheStartPath) {
  // Built outside the death statements so that both can use it; a re-executed child computes the
  // same value again.
  const std::string yaml_b64 = common::base64_encode(std::string_view("mixed-port: 1\n"));
  // The file path does not exist, so exit code 0 is possible only if the string was used in its
  // place.
  EXPECT_EXIT(
      {
        console_to_stderr();
        Args args;
        args.config = "/nonexistent/config.yaml";
        args.config_string = yaml_b64;
        args.test = true;
        auto tested = run(std::move(args), std::nullopt, std::nullopt, loading_start_path());
        std::_Exit(tested ? 0 : 1);
      },
      testing::ExitedWithCode(0), "INFO vesk: Configuration test passed \\(--config-string\\)\n");
  // Without test mode the overrides are applied, and a host name is refused where an address is
  // needed. The child exits with 0 either way, leaving the verdict to the pattern.
  EXPECT_EXIT(
      {
        console_to_stderr();
        Args args;
        args.config_string = yaml_b64;
        args.ext_ctl = "localhost:9090";
        auto r = run(std::move(args), std::nullopt, std::nullopt, loading_start_path());
        std::fprintf(stderr, "result=%s\n", r ? "ok" : r.error().chain().c_str());
        std::fflush(stderr);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0),
      "Config loaded from --config-string\n.*"
      "result=--ext-ctl: invalid address 'localhost:9090': invalid socket address syntax\n$");
}

// Uses run's default start path. Success exits with 0, which the expected code 1 turns into a test
// failure. The pattern wants the error twice: once as a log event and once in the report built
// from the returned value.
TEST_F(RunInChild, FailingConfigurationIsLoggedAndReturned) {
  const fs::path missing = dir_.path() / "absent.yaml";
  EXPECT_EXIT(
      {
        console_to_stderr();
        Args args;
        args.config = missing;
        args.directory = "/nonexistent-home";  // an absolute -f ignores it
        args.test = true;
        auto r = run(std::move(args));
        if (r) std::_Exit(0);
        std::fputs(common::format_error_report(r.error()).c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(1);
      },
      testing::ExitedWithCode(1),
      "ERROR vesk: vesk stopped with an error error=failed to read config file " +
          missing.string() + ": No such file or directory \\(os error 2\\)\n.*Error: failed to read config file");
}

TEST_F(RunInChild, WithoutTestModeTheFlagStaysClear) {
  // Nothing creates this file, so the load fails and run returns instead of staying in its loop.
  const fs::path missing = dir_.path() / "absent.yaml";
  EXPECT_EXIT(
      {
        console_to_stderr();
        Args args;
        args.config = missing;  // fails before waiting for a signal
        auto r = run(std::move(args));
        std::fprintf(stderr, "result=%d test_mode=%d override=%d\n", r.has_value(),
                     config::config_test_mode(), common::config_dir_override().has_value());
        std::fflush(stderr);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "result=0 test_mode=0 override=0");
}

TEST_F(RunInChild, LevelControlSwapsTheRunningFilter) {
  const fs::path dir = dir_.path();
  // The exit codes 1 to 4 tell which step failed. The pattern allows just one line after
  // "Configuration test passed", the warning, so either hidden message would break the match if it
  // were printed. "silent" must suppress even an error.
  EXPECT_EXIT(
      {
        console_to_stderr();
        Args args;
        args.directory = dir;
        args.test = true;
        if (!run(std::move(args), std::nullopt, std::nullopt, loading_start_path())) std::_Exit(1);
        const auto* control = common::log::log_level_control();
        if (control == nullptr) std::_Exit(2);
        if (!(*control)("silent")) std::_Exit(3);
        VESK_ERROR("vesk", "hidden while silent");
        if (!(*control)("Warning")) std::_Exit(4);
        VESK_INFO("vesk", "hidden at warn");
        VESK_WARN("vesk", "shown at warn");
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "Configuration test passed\n[^\n]* WARN vesk: shown at warn\n$");
}

TEST_F(RunInChild, ServiceModeWritesTheDailyFile) {
  const fs::path dir = dir_.path();
  // Neither "state" nor "logs" exists beforehand; run has to create both levels.
  const fs::path logs = dir / "state" / "logs";
  // The log file is read back in the child after run has returned, so its lines must be on disk by
  // then. The "^result=1" anchor also shows that nothing went to the console before the report: in
  // this mode the events go to the file.
  EXPECT_EXIT(
      {
        console_to_stderr();
        Args args;
        args.directory = dir;
        args.test = true;
        auto r = run(std::move(args), logs, std::nullopt, loading_start_path());
        const std::string file = read_dir_files(logs);
        std::fprintf(stderr, "result=%d\n%s", r.has_value(), file.c_str());
        std::fflush(stderr);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0),
      "^result=1\n[-0-9T:.]+Z  INFO vesk: vesk starting\\.\\.\\.\n"
      "[-0-9T:.]+Z  INFO vesk: Configuration test passed\n$");
}

TEST_F(RunInChild, ServiceModeLogDirectoryFailureComesFirst) {
  // A regular file stands where a parent directory is needed, so creating "file/logs" fails with
  // "Not a directory", whatever the user's permissions.
  const fs::path blocker = dir_.path() / "file";
  std::ofstream(blocker) << "x";
  // Test mode was requested, yet the flag still reads 0 afterwards, which shows that run gave up
  // before setting it. The anchors at both ends rule out any other output.
  EXPECT_EXIT(
      {
        console_to_stderr();
        Args args;
        args.directory = dir_.path();
        args.test = true;
        auto r = run(std::move(args), blocker / "logs");
        std::fprintf(stderr, "result=%s|test_mode=%d\n",
                     r ? "ok" : r.error().chain().c_str(), config::config_test_mode());
        std::fflush(stderr);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0),
      "^result=failed to create service log directory " + (blocker / "logs").string() +
          ": Not a directory\\|test_mode=0\n$");
}

}  // namespace
}  // namespace vesk::app
