/*
 * Tests the command line at three depths. The first tests parse argument vectors in process and
 * look at the resulting Args; the plugin policy test calls program_main in child processes; the
 * rest start the built executable and compare exit status, standard output and standard error.
 * Exit status 2 stands for a usage error, and 1 for a command line that parsed but could not be
 * carried out. Some messages are compared word for word, so changing a text in the program means
 * changing it here too.
 */
#include "app/command_line.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/program.hpp"
#include "config/plugin_policy.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace vesk::app {
namespace {

// Parses `argv` (without the program name) as main does.
std::expected<Args, std::string> parse(std::vector<std::string> argv) {
  // A new parser for each call, so options seen in one case can't leak into the next.
  auto app = build_command_line();
  std::vector<const char*> c_argv = {"vesk"};
  // The pointers refer to the strings in argv, which stay valid because the parameter lives until
  // the function returns.
  for (const auto& a : argv) c_argv.push_back(a.c_str());
  try {
    app->parse(static_cast<int>(c_argv.size()), c_argv.data());
  } catch (const CLI::ParseError& e) {
    // Keeps the error's name alone; the wording of usage messages is tested on the executable.
    return std::unexpected(std::string(e.get_name()));
  }
  // Second stage, reached after a successful parse: it turns the matched options into Args and can
  // still fail with its own message.
  auto args = match_command_line(*app);
  if (!args) return std::unexpected(args.error().message);
  return std::move(*args);
}

TEST(CommandLine, MatchesFillArgs) {
  {
    const auto a = parse({});
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(a->config, "config.yaml");
    // Apart from config, which has a default, an option that wasn't given stays empty, so later
    // code can tell "not given" from "given as empty".
    EXPECT_FALSE(a->directory || a->secret || a->command || a->ext_ctl_routing_mark);
    EXPECT_FALSE(a->test || a->geodata_mode || a->no_external_plugins);
  }
  {
    // -d before the subcommand word, install's own -f after it.
    const auto a = parse({"-d", "/srv/home", "install", "-f", "svc.yaml"});
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(a->directory, "/srv/home");
    // The -f after the subcommand belongs to install, so the top-level config keeps its default
    // while InstallCommand gets svc.yaml.
    EXPECT_EQ(a->config, "config.yaml");
    EXPECT_EQ(a->command, ServiceCommand(InstallCommand{"svc.yaml"}));
  }
  {
    const auto a = parse({"-f", "a.yaml", "-t", "-m", "--no-external-plugins", "--secret", "", "--ext-ui", "ui",
                          "--ext-ctl", "127.0.0.1:9090", "--config-string", "e30=", "--ext-ctl-routing-mark",
                          "4294967295", "--post-up", "", "--age-secret-key", "k", "status"});
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(a->config, "a.yaml");
    EXPECT_TRUE(a->test && a->geodata_mode && a->no_external_plugins);
    EXPECT_EQ(a->secret, "");  // present though empty
    EXPECT_EQ(a->ext_ui, "ui");
    EXPECT_EQ(a->ext_ctl, "127.0.0.1:9090");
    EXPECT_EQ(a->config_string, "e30=");
    // The largest mark accepted, 2^32-1; one more is among the usage errors below.
    EXPECT_EQ(a->ext_ctl_routing_mark, 4294967295u);
    EXPECT_EQ(a->post_up, "");
    EXPECT_EQ(a->age_secret_key, "k");
    EXPECT_FALSE(a->post_down || a->ext_ctl_tls || a->ext_ctl_unix || a->ext_ctl_pipe);
    EXPECT_EQ(a->command, ServiceCommand(StatusCommand{}));
  }
  EXPECT_EQ(parse({"uninstall"})->command, ServiceCommand(UninstallCommand{}));
  EXPECT_EQ(parse({"run-service"})->command, ServiceCommand(RunServiceCommand{}));
  EXPECT_EQ(parse({"install"})->command, ServiceCommand(InstallCommand{}));
  // Zero is a mark that was given, which is different from no mark.
  EXPECT_EQ(parse({"--ext-ctl-routing-mark", "0"})->ext_ctl_routing_mark, 0u);
}

TEST(CommandLine, UsageErrors) {
  // A mark must be a plain decimal number in unsigned 32-bit range: 4294967296 is one too many,
  // and a sign, a hex prefix, a trailing letter or empty text are refused too. Giving -f twice is
  // an error, not a case of the last one winning.
  const std::vector<std::vector<std::string>> cases = {
      {"install", "-d", "x"},  // top-level options only before the word
      {"install", "-t"},
      {"install", "status"},  // a second subcommand
      {"status", "install"},
      {"--ext-ctl-routing-mark", "-1"},
      {"--ext-ctl-routing-mark", "4294967296"},
      {"--ext-ctl-routing-mark", "0x10"},
      {"--ext-ctl-routing-mark", "010x"},
      {"--ext-ctl-routing-mark", ""},
      {"--secret"},
      {"-f", "a", "-f", "b"},
      {"--bogus"},
      {"bogus"},
      {"-v"},  // only the raw scan knows it
  };
  for (const auto& argv : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(argv, " ")));
    EXPECT_FALSE(parse(argv).has_value());
  }
}

// The plugin policy is set right after parsing, before the rejected options
// are checked; each case runs in a child process because it is process-wide.
TEST(ProgramMain, PluginPolicyIsSetRightAfterParsing) {
  // In this style the child starts the test binary afresh and runs up to the statement, instead of
  // carrying on from a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    const char* expected;
  };
  // "status=1" appears even in the plain cases because the status subcommand ends with an error in
  // this build. In the third case --post-up is rejected, yet allowed=0 shows the policy had been
  // set by then; in the fourth, parsing fails first and the policy keeps its default.
  const Case cases[] = {
      {"default", {"status"}, "status=1 allowed=1"},
      {"turned off", {"--no-external-plugins", "status"}, "status=1 allowed=0"},
      {"before a rejected option", {"--no-external-plugins", "--post-up", "x"}, "status=1 allowed=0"},
      {"not on a usage error", {"--no-external-plugins", "--bogus"}, "status=2 allowed=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The statement reports through standard error because that is the stream EXPECT_EXIT matches.
    // The child itself exits with 0, so its exit code says that program_main returned, while the
    // returned status is read from the text. The argument array ends with a null pointer that is
    // not counted in argc, as for a real main.
    EXPECT_EXIT(
        {
          std::vector<char*> argv = {const_cast<char*>("vesk")};
          for (const auto& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
          argv.push_back(nullptr);
          const int status = program_main(static_cast<int>(argv.size() - 1), argv.data());
          std::fprintf(stderr, "status=%d allowed=%d\n", status, config::external_plugins_allowed());
          std::fflush(stderr);
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), c.expected);
  }
}

// The built executable over a table of argument vectors.
struct ExeCase {
  // Shown by SCOPED_TRACE when a case fails.
  const char* name;
  std::vector<std::string> argv;
  int status;
  std::string out;  // exact
  std::string err;  // exact
  bool runs = false;  // got as far as the log, whose lines go to standard output
};

test::CapturedRun run_vesk(const std::vector<std::string>& argv) {
  // Runs through env to drop VESK_LOG and turn colours off, so the caller's environment can't
  // change the output that is compared.
  std::vector<std::string> full = {"env", "-u", "VESK_LOG", "NO_COLOR=1", VESK_EXECUTABLE};
  full.insert(full.end(), argv.begin(), argv.end());
  return test::run_captured(full);
}

TEST(VeskExecutable, ExitStatusAndOutput) {
  test::TempDir dir("vesk-cli");
  // A path inside a new temporary folder, so the file is certain to be missing and the read error
  // can be compared exactly.
  const std::string missing = (dir / "absent.yaml").string();
  const std::string read_error = "Error: failed to read config file " + missing + ": No such file or directory (os error 2)\n";
  const std::string banner = "Vesk Orvin 0.22.0\n";
  // The -v banner wins wherever it stands, even as the value of --secret or next to an unknown
  // option. Rejected options are reported in a fixed order, not the order typed: "--ext-ctl-tls a
  // --post-up x" names --post-up. Being present is enough, so an empty value is rejected too. The
  // warnings follow a fixed order as well, and none is printed when an option is rejected.
  const ExeCase cases[] = {
      {"banner", {"-v"}, 0, banner, ""},
      {"banner after a subcommand", {"install", "-v"}, 0, banner, ""},
      {"banner as the value of --secret", {"--secret", "-v"}, 0, banner, ""},
      {"banner before a usage error", {"--bogus", "-v", "--post-up", "x"}, 0, banner, ""},
      {"version", {"--version"}, 0, "vesk 0.22.0\n", ""},
      {"short version", {"-V"}, 0, "vesk 0.22.0\n", ""},
      {"first rejected option wins, no warnings", {"-m", "--ext-ctl-tls", "a", "--post-up", "x"}, 1, "",
       "Error: --post-up is not yet supported\n"},
      {"empty --post-up before status", {"--post-up", "", "status"}, 1, "", "Error: --post-up is not yet supported\n"},
      {"--post-down", {"--post-down", "x", "--age-secret-key", "k"}, 1, "",
       "Error: --post-down is not yet supported\n"},
      {"--age-secret-key", {"--age-secret-key", "k", "--ext-ctl-pipe", "p"}, 1, "",
       "Error: --age-secret-key is not yet supported\n"},
      {"--ext-ctl-tls", {"--ext-ctl-unix", "u", "--ext-ctl-tls", "t"}, 1, "",
       "Error: --ext-ctl-tls is not yet supported\n"},
      {"--ext-ctl-unix", {"--ext-ctl-pipe", "", "--ext-ctl-unix", "u"}, 1, "",
       "Error: --ext-ctl-unix is not yet supported\n"},
      {"--ext-ctl-pipe", {"--ext-ctl-pipe", ""}, 1, "", "Error: --ext-ctl-pipe is not yet supported\n"},
      {"both warnings, geodata first, then the run",
       {"--ext-ctl-routing-mark", "0", "-m", "-t", "-f", missing},
       1,
       "",
       "warning: --geodata-mode is not supported and will be ignored\n"
       "warning: --ext-ctl-routing-mark is not supported and will be ignored\n" +
           read_error,
       true},
      {"--secret is exposed", {"--secret", "", "-t", "-f", missing}, 1, "",
       "warning: the value of --secret is visible to other local users in the process list\n" + read_error, true},
      {"service subcommands are not there yet", {"run-service"}, 1, "",
       "Error: run-service: service management is not available in this build\n"},
      {"install", {"-d", "/srv", "install", "-f", "x.yaml"}, 1, "",
       "Error: install: service management is not available in this build\n"},
      {"status", {"status"}, 1, "", "Error: status: service management is not available in this build\n"},
      {"uninstall", {"uninstall"}, 1, "", "Error: uninstall: service management is not available in this build\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run_vesk(c.argv);
    EXPECT_EQ(r.status, c.status);
    // Log lines go to standard output, so once the run has started the text is searched for the
    // final error line instead of being compared as a whole.
    if (c.runs)
      EXPECT_NE(r.out.find("ERROR vesk: vesk stopped with an error"), std::string::npos) << r.out;
    else
      EXPECT_EQ(r.out, c.out);
    // Exact even for the cases that run: warnings and the final error go to standard error, apart
    // from the log.
    EXPECT_EQ(r.err, c.err);
  }
}

// -t builds the real configuration and reports what the build said.
TEST(VeskExecutable, ConfigTestBuildsTheConfiguration) {
  test::TempDir dir("vesk-cli");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // executable reads it.
  const auto write = [&](const char* name, std::string_view text) {
    std::ofstream(dir / name) << text;
  };
  write("good.yaml", "mixed-port: 0\nrules:\n  - DOMAIN-SUFFIX,example.test,REJECT\n  - MATCH,DIRECT\n");
  // The same unknown mode in two files: with strict it is an error, without it the build falls
  // back to rule and says so in the log.
  write("strict.yaml", "strict: true\nmode: sideways\n");
  write("lenient.yaml", "mode: sideways\n");
  write("bad-controller.yaml", "external-controller: nowhere\n");

  // The files are named without a folder and are found through the home directory given with -d.
  const auto run = [&](const char* file) { return run_vesk({"-d", dir.path().string(), "-f", file, "-t"}); };
  const auto good = run("good.yaml");
  EXPECT_EQ(good.status, 0) << good.out;
  // good.yaml sets no mode, so this shows the default.
  EXPECT_NE(good.out.find("Config loaded: mode=rule"), std::string::npos) << good.out;
  EXPECT_NE(good.out.find("Configuration test passed"), std::string::npos) << good.out;

  const auto lenient = run("lenient.yaml");
  EXPECT_EQ(lenient.status, 0) << lenient.out;
  EXPECT_NE(lenient.out.find("defaulting to 'rule'"), std::string::npos) << lenient.out;

  // The malformed controller address fails without strict, while the unknown mode needs strict to
  // fail. In both cases the success line must be missing, not just followed by an error.
  for (const char* file : {"strict.yaml", "bad-controller.yaml"}) {
    SCOPED_TRACE(file);
    const auto r = run(file);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out.find("Configuration test passed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ERROR vesk: vesk stopped with an error"), std::string::npos) << r.out;
  }
}

TEST(VeskExecutable, UsageErrorsExitTwoWithTheParserMessage) {
  const std::vector<std::vector<std::string>> cases = {
      {"install", "-d", "x"},
      {"install", "status"},
      {"--ext-ctl-routing-mark", "-1"},
      {"--ext-ctl-routing-mark", "99999999999"},
      {"--secret"},
      {"--bogus"},
      {"bogus"},
  };
  // Nothing may reach standard output, so a script reading it never mistakes a usage message for a
  // result.
  for (const auto& argv : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(argv, " ")));
    const auto r = run_vesk(argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with("Run with --help for more information.\n")) << r.err;
  }
  // The message has to name the option that was wrong.
  const auto mark = run_vesk({"--ext-ctl-routing-mark", "-1"});
  EXPECT_NE(mark.err.find("--ext-ctl-routing-mark"), std::string::npos) << mark.err;
}

TEST(VeskExecutable, HelpListsOptionsInOrderWithoutRunService) {
  const auto r = run_vesk({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string& help = r.out;
  // Listed in the order the help must show them; two options appear without a description.
  const char* in_order[] = {
      "-f,--config CONFIG",  "Path to configuration file",
      "-d,--directory DIRECTORY", "Home directory",
      "-t,--test",          "Test configuration and exit",
      "-m,--geodata-mode",  "Set geodata mode",
      "--config-string CONFIG_STRING", "Specify base64-encoded configuration string",
      "--ext-ui EXT_UI",    "--ext-ctl EXT_CTL",
      "--ext-ctl-tls EXT_CTL_TLS", "--ext-ctl-unix EXT_CTL_UNIX",
      "--ext-ctl-pipe EXT_CTL_PIPE", "--ext-ctl-routing-mark EXT_CTL_ROUTING_MARK",
      "--secret SECRET",    "Override secret for RESTful API",
      "--post-up POST_UP",  "--post-down POST_DOWN",
      "--age-secret-key AGE_SECRET_KEY", "--no-external-plugins",
      "Disable executable SIP003 plugins (built-in plugins remain available)",
      "install",            "Install as a system service",
      "uninstall",          "Uninstall the system service",
      "status",             "Show service status",
  };
  // The search for a text starts where the previous one was found, so a text that occurs only
  // earlier in the help fails the test. This is what checks the order and not mere presence.
  std::size_t at = 0;
  for (const char* text : in_order) {
    SCOPED_TRACE(text);
    const auto found = help.find(text, at);
    ASSERT_NE(found, std::string::npos) << help;
    at = found;
  }
  // The subcommand is still accepted by the parser, as the first test shows; it is just left out
  // of the help.
  EXPECT_EQ(help.find("run-service"), std::string::npos) << help;
}

// The extra trust anchors of the encrypted DNS upstreams exist for tests
// only: the executable defines no symbol that could hold or set them.
TEST(VeskExecutable, HasNoTestTrustAnchors) {
  const test::CapturedRun nm = test::run_captured({"nm", "--defined-only", "--demangle", VESK_EXECUTABLE});
  ASSERT_EQ(nm.status, 0) << nm.err;
  // Guards the loop below: if the executable had no symbol table, there would be no lines to
  // object to and the test would pass without checking anything.
  ASSERT_NE(nm.out.find("vesk::dns::connect_upstream_tls"), std::string::npos);  // the symbols are there
  for (std::string_view rest = nm.out; !rest.empty();) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    // The +1 skips the line break. A last line without one, say "ab", would ask to remove 3 of 2
    // characters, which is undefined for a string_view, hence the min.
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    // A line fails when it holds both texts; "roots" outside vesk::dns, for instance in a linked
    // library, is accepted.
    EXPECT_TRUE(line.find("vesk::dns::") == std::string_view::npos || line.find("roots") == std::string_view::npos)
        << line;
  }
}

}  // namespace
}  // namespace vesk::app
