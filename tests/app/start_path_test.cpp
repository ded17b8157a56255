/*
 * Runs the start path and the configuration test against fake services and checks the order in
 * which they are called. The fakes append their steps to one shared recorder, which also keeps the
 * configuration and binding that the run loop saw and supplies the loop's result. Raw parsing,
 * listener building and the interface binding are real, so their errors and side effects show up
 * as well. The binding and the listener feature check are process-wide, so tests look at them
 * after a run and allow for what earlier tests left behind.
 */
#include "app/start_path.hpp"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/bytes/base64.hpp"
#include "config/controller_settings.hpp"
#include "config/listener_config.hpp"
#include "config/raw_config_reader.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"

namespace vesk::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::ContextError;

// What the start path reads and overrides of a built configuration.
struct FakeConfig {
  config::ControllerSettings controller;
  std::vector<config::ListenerConfig> listeners;
  std::string log_level;  // empty: the process's log filter stays as it is
};

// Records the calls of the fake services, in order.
struct StartPathRecorder {
  // The text fake_load parses for any path other than kMissing; no file is opened.
  std::string file_yaml;
  std::vector<std::string> steps{};
  // Stays empty until the loop is entered, so failure cases use it to show that the loop was not
  // reached.
  std::optional<FakeConfig> loop_config{};
  // Taken while the loop runs, because the binding is already released by the time the test gets
  // control back.
  std::optional<std::string> binding_in_loop{};
  bool hook_in_loop = false;
  // What the fake loop returns. The default is success; a test sets an error here to see it passed
  // on.
  StartResult loop_result{};
};
using StartPathRecorderPtr = std::shared_ptr<StartPathRecorder>;

constexpr const char* kMissing = "/cfg/missing.yaml";

// Takes its arguments by value, as the other fake coroutines do: the coroutine frame then owns
// them, and they stay valid after the calling lambda has returned.
asio::awaitable<config::ConfigResult<config::RawConfig>> fake_load(StartPathRecorderPtr rec, fs::path path) {
  rec->steps.push_back("load " + path.string());
  if (path == kMissing)
    co_return std::unexpected(config::ConfigError{"failed to read config file /cfg/missing.yaml: No such file"});
  co_return config::parse_raw_config(rec->file_yaml);
}

// "mode: broken" fails the build with a cause; the listeners are built for real.
asio::awaitable<std::expected<FakeConfig, ContextError>> fake_build(StartPathRecorderPtr rec, config::RawConfig raw,
                                                                    std::optional<fs::path> home) {
  // Recorded before any failure, so a build that fails still appears in the steps.
  rec->steps.push_back("build home=" + (home ? home->string() : "none"));
  // The context goes in front of the cause, so the chain reads "building the rules: no such mode".
  if (raw.mode == "broken") co_return std::unexpected(ContextError("no such mode").context("building the rules"));
  auto listeners = config::build_listeners(raw, "127.0.0.1", true);
  if (!listeners) co_return std::unexpected(ContextError(listeners.error().message));
  // The level stays empty, so these runs leave the log filter that LogCapture relies on untouched.
  co_return FakeConfig{{.secret = raw.secret}, std::move(*listeners), {}};
}

asio::awaitable<StartResult> fake_loop(StartPathRecorderPtr rec, FakeConfig config, RunLoopInputs in) {
  rec->steps.push_back("loop path=" + (in.config_path ? in.config_path->string() : "none") +
                       " home=" + (in.home_dir ? in.home_dir->string() : "none"));
  rec->loop_config = std::move(config);
  rec->binding_in_loop = common::outbound_iface_binding();
  rec->hook_in_loop = in.startup_hook.has_value();
  co_return rec->loop_result;
}

// Every service is a plain lambda that hands its values to a coroutine
// function: a coroutine lambda's captures would die with the lambda.
StartServices<FakeConfig> start_path_fake_services(const StartPathRecorderPtr& rec) {
  // The lambdas copy the shared pointer, so the recorder outlives a test's replacement of its own
  // pointer for as long as the services exist.
  StartServices<FakeConfig> s;
  s.load_raw_config_file = [rec](fs::path p) { return fake_load(rec, std::move(p)); };
  s.resolve_home_dir = [rec](const fs::path& p) {
    rec->steps.push_back("home " + p.string());
    // Differs from the config file's own folder on purpose: /cfg/config.yaml gives /cfg/home, so a
    // home seen in later steps must have come from this service.
    return p.parent_path() / "home";
  };
  s.build_runtime_config = [rec](config::RawConfig raw, std::optional<fs::path> home) {
    return fake_build(rec, std::move(raw), std::move(home));
  };
  // A real binding on the loopback interface, so that its release shows.
  s.bind_outbound_interface_early = [rec](const config::RawConfig&) -> OutboundBinding {
    // Counted even if the binding itself fails, in which case the run goes on without a guard.
    rec->steps.push_back("bind");
    auto guard = common::set_outbound_iface("lo");
    if (!guard) return std::nullopt;
    // Ownership moves to the start path; the binding lasts as long as the guard does.
    return std::move(*guard);
  };
  s.run_loop = [rec](FakeConfig c, RunLoopInputs in) { return fake_loop(rec, std::move(c), std::move(in)); };
  return s;
}

constexpr const char* kFileYaml = "secret: from-file\nmixed-port: 7890\n";
// Valid for the parser and the listener builder, so a run with it gets as far as the feature
// check, whose error names ss-in.
constexpr const char* kShadowsocksYaml =
    "listeners:\n  - {name: ss-in, type: shadowsocks, port: 8388, cipher: aes-128-gcm, password: pw}\n";

std::string b64(std::string_view text) { return common::base64_encode(text); }

// The start path's own events (target "vesk"); the binding logs on its own.
std::vector<std::string> start_path_own_events(const test::LogCapture& logs) {
  std::vector<std::string> out;
  // The spaces and the colon belong to the match: "INFO vesk: Config loaded" is kept, while an
  // event with a longer target name is dropped.
  for (auto& e : logs.events())
    if (e.find(" vesk: ") != std::string::npos) out.push_back(std::move(e));
  return out;
}

class StartPath : public test::AsyncTest {
 protected:
  // Builds new services around the current rec_, so a test that wants a clean record has to
  // replace rec_ before calling this.
  StartResult main_future(MainInputs in) {
    return run(run_main_future(start_path_fake_services(rec_), std::move(in)));
  }
  StartResult config_test(std::optional<std::string> config_string, fs::path path = "/cfg/config.yaml") {
    return run(run_config_test(start_path_fake_services(rec_), std::move(path), std::move(config_string)));
  }
  // The hook does nothing and succeeds. It is there so that a test can see it arrive in the loop.
  static MainInputs inputs() {
    MainInputs in{.config_path = "/cfg/config.yaml", .log_sender = common::log::make_log_broadcast()};
    in.startup_hook = StartupHook([] { return std::expected<void, ContextError>{}; });
    return in;
  }

  StartPathRecorderPtr rec_ = std::make_shared<StartPathRecorder>(StartPathRecorder{.file_yaml = kFileYaml});
};

TEST_F(StartPath, FileRunHandsTheBuildToTheRunLoop) {
  test::LogCapture logs("info");
  ASSERT_TRUE(main_future(inputs()).has_value());
  // Loading comes first because the binding takes the parsed configuration. The binding precedes
  // the build, so it is already in force while the build runs.
  EXPECT_EQ(rec_->steps,
            (std::vector<std::string>{"load /cfg/config.yaml", "bind", "home /cfg/config.yaml", "build home=/cfg/home",
                                      "loop path=/cfg/config.yaml home=/cfg/home"}));
  EXPECT_EQ(rec_->loop_config->controller.secret, "from-file");
  EXPECT_EQ(rec_->binding_in_loop, "lo");
  EXPECT_TRUE(rec_->hook_in_loop);
  EXPECT_EQ(start_path_own_events(logs), std::vector<std::string>{"INFO vesk: Config loaded from /cfg/config.yaml"});
  // The guard went to the loop and ended with it.
  EXPECT_EQ(common::outbound_iface_binding(), std::nullopt);
}

TEST_F(StartPath, StringRunHasNoHomeAndNoPath) {
  test::LogCapture logs("info");
  auto in = inputs();
  // The config path from inputs() stays set as well, so this case has both sources to choose from.
  in.config_string = b64("secret: from-string\n");
  ASSERT_TRUE(main_future(std::move(in)).has_value());
  // The string wins over the file, which is not read.
  EXPECT_EQ(rec_->steps, (std::vector<std::string>{"bind", "build home=none", "loop path=none home=none"}));
  EXPECT_EQ(rec_->loop_config->controller.secret, "from-string");
  EXPECT_EQ(start_path_own_events(logs), std::vector<std::string>{"INFO vesk: Config loaded from --config-string"});
}

TEST_F(StartPath, OverridesApplyInOrderAndNeverLogTheSecret) {
  struct Case {
    const char* name;
    // Empty optional means the option was not given, which differs from an empty string: a secret
    // of "" replaces "from-file" and is logged as an override.
    std::optional<std::string> secret, ext_ctl, ext_ui;
    std::optional<std::string> want_secret;
    std::optional<std::string> want_controller;
    std::vector<std::string> events;
  };
  const std::string loaded = "INFO vesk: Config loaded from /cfg/config.yaml";
  // The events are listed in the order the overrides are applied: secret, controller, then UI. The
  // secret and UI events leave out the value, while the controller event shows the address.
  const Case cases[] = {
      {"none", {}, {}, {}, "from-file", {}, {loaded}},
      {"all three",
       "hunter2",
       "127.0.0.1:9090",
       "/srv/ui",
       "hunter2",
       "127.0.0.1:9090",
       {loaded, "INFO vesk: API secret overridden by --secret",
        "INFO vesk: External controller overridden by --ext-ctl: 127.0.0.1:9090",
        "INFO vesk: External UI overridden by --ext-ui"}},
      {"empty secret counts as given", "", {}, {}, "", {}, {loaded, "INFO vesk: API secret overridden by --secret"}},
      {"IPv6 controller",
       {},
       "[::1]:0",
       {},
       "from-file",
       "[::1]:0",
       {loaded, "INFO vesk: External controller overridden by --ext-ctl: [::1]:0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case keeps the steps and the loop configuration of the previous one
    // out of the comparison.
    rec_ = std::make_shared<StartPathRecorder>(StartPathRecorder{.file_yaml = kFileYaml});
    test::LogCapture logs("info");
    auto in = inputs();
    in.secret = c.secret;
    in.ext_ctl = c.ext_ctl;
    in.ext_ui = c.ext_ui;
    ASSERT_TRUE(main_future(std::move(in)).has_value());
    EXPECT_EQ(rec_->loop_config->controller.secret, c.want_secret);
    // Compares the parsed address in its printed form, so "[::1]:0" must survive the round trip
    // with its brackets. An absent controller stays an empty optional.
    EXPECT_EQ(rec_->loop_config->controller.external_controller.transform([](auto a) { return a.to_string(); }),
              c.want_controller);
    EXPECT_EQ(rec_->loop_config->controller.external_ui, c.ext_ui.transform([](auto s) { return fs::path(s); }));
    EXPECT_EQ(start_path_own_events(logs), c.events);
    EXPECT_FALSE(logs.contains("hunter2"));
  }
}

TEST_F(StartPath, FailuresEndBeforeTheLoopAndReleaseTheBinding) {
  // The slot is process-wide: an earlier test in this process may have filled it.
  const bool slot_was_empty = config::listener_feature_check() == nullptr;
  struct Case {
    const char* name;
    std::string file_yaml;
    fs::path path;
    std::optional<std::string> config_string;
    std::optional<std::string> ext_ctl;
    std::string chain;
    // Whether the failure comes after the early binding. Loading, decoding and parsing fail before
    // it; the build, the overrides and the listener check fail after it.
    bool bound;
  };
  // In "bW l" the characters b and W take offsets 0 and 1, so the space, byte 0x20, is reported at
  // offset 2. Errors from a string carry the "--config-string" prefix, those from a file do not.
  // The parser's own message is fetched from the parser, so its wording may change without
  // breaking the test.
  const Case cases[] = {
      {"file unreadable", kFileYaml, kMissing, {}, {},
       "failed to read config file /cfg/missing.yaml: No such file", false},
      {"string not base64", kFileYaml, "/cfg/config.yaml", "bW l", {},
       "--config-string: invalid base64: invalid byte 0x20 at offset 2", false},
      {"string not a configuration", kFileYaml, "/cfg/config.yaml", b64("secret: [\n"), {},
       "--config-string: " + config::parse_raw_config("secret: [\n").error().message, false},
      {"build fails", "mode: broken\n", "/cfg/config.yaml", {}, {}, "building the rules: no such mode", true},
      {"build of the string fails", kFileYaml, "/cfg/config.yaml", b64("mode: broken\n"), {},
       "--config-string: building the rules: no such mode", true},
      {"host name for --ext-ctl", kFileYaml, "/cfg/config.yaml", {}, "localhost:9090",
       "--ext-ctl: invalid address 'localhost:9090': invalid socket address syntax", true},
      {"--ext-ctl without a port", kFileYaml, "/cfg/config.yaml", {}, "127.0.0.1",
       "--ext-ctl: invalid address '127.0.0.1': invalid socket address syntax", true},
      {"listener needs a missing feature", kShadowsocksYaml, "/cfg/config.yaml", {}, {},
       "these listeners need features that this build of vesk lacks; remove them or use a build with the "
       "feature: 'ss-in' (type shadowsocks, needs feature 'listener-shadowsocks')",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_ = std::make_shared<StartPathRecorder>(StartPathRecorder{.file_yaml = c.file_yaml});
    auto in = inputs();
    in.config_path = c.path;
    in.config_string = c.config_string;
    in.ext_ctl = c.ext_ctl;
    const auto r = main_future(std::move(in));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain(), c.chain);
    EXPECT_EQ(std::ranges::count(rec_->steps, "bind"), c.bound ? 1 : 0);
    EXPECT_FALSE(rec_->loop_config.has_value());
    // For the cases that did bind, this shows that the error path dropped the guard; a leftover
    // binding would also leak into the next case.
    EXPECT_EQ(common::outbound_iface_binding(), std::nullopt);
  }
  // No failure registered the reload check; the first run that gets this far does.
  if (slot_was_empty) {
    EXPECT_EQ(config::listener_feature_check(), nullptr);
  }
  // Last comes a run that reaches the loop, whose error must come back unchanged. It has to follow
  // the cases above, since it fills the process-wide slot that they expect to find still empty.
  rec_ = std::make_shared<StartPathRecorder>(StartPathRecorder{.file_yaml = kFileYaml});
  rec_->loop_result = std::unexpected(ContextError("loop ended badly"));
  const auto r = main_future(inputs());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "loop ended badly");
  EXPECT_EQ(config::listener_feature_check(), &config::listener_required_feature);
}

TEST_F(StartPath, ConfigTest) {
  // Read before the first case: if an earlier test has already registered the check, an empty slot
  // can no longer be expected at the end.
  const bool slot_was_empty = config::listener_feature_check() == nullptr;
  struct Case {
    const char* name;
    std::string file_yaml;
    std::optional<std::string> config_string;
    std::vector<std::string> steps;
    std::optional<std::string> error;  // chain
    std::vector<std::string> events;
  };
  // The shadowsocks case lists the build among its steps and still fails, because the feature
  // check looks at the listeners after they are built. A failed test logs no event of its own; the
  // error is only returned.
  const Case cases[] = {
      {"file",
       kFileYaml,
       {},
       {"load /cfg/config.yaml", "home /cfg/config.yaml", "build home=/cfg/home"},
       {},
       {"INFO vesk: Configuration test passed"}},
      {"string", kFileYaml, b64(kFileYaml), {"build home=none"}, {},
       {"INFO vesk: Configuration test passed (--config-string)"}},
      {"shadowsocks listener",
       kShadowsocksYaml,
       {},
       {"load /cfg/config.yaml", "home /cfg/config.yaml", "build home=/cfg/home"},
       "these listeners need features that this build of vesk lacks; remove them or use a build with the "
       "feature: 'ss-in' (type shadowsocks, needs feature 'listener-shadowsocks')",
       {}},
      {"string build fails", kFileYaml, b64("mode: broken\n"), {"build home=none"},
       "--config-string: building the rules: no such mode", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_ = std::make_shared<StartPathRecorder>(StartPathRecorder{.file_yaml = c.file_yaml});
    test::LogCapture logs("info");
    const auto r = config_test(c.config_string);
    // No early binding, no run loop.
    EXPECT_EQ(rec_->steps, c.steps);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().chain(), *c.error);
    } else {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(r.has_value()) << r.error().chain();
    }
    EXPECT_EQ(start_path_own_events(logs), c.events);
  }
  // A configuration test leaves the reload check unregistered, even when it passes; that is left
  // to a real run.
  if (slot_was_empty) {
    EXPECT_EQ(config::listener_feature_check(), nullptr);
  }
}

// The configured level reaches the log-level control unless the filter
// variable was set for the run.
TEST(StartPathLogLevel, ConfiguredLevelGoesThroughTheControl) {
  struct Case {
    const char* name;
    std::string_view level;
    bool variable_set;
    bool control_fails;
    // The levels the control received, in order; an empty list means it must not be called at all.
    std::vector<std::string> handed;
    std::vector<std::string> events;
  };
  // "Warning" has to arrive with its capital letter, so this step does no normalising. A refusal
  // ends in a warning that quotes the level and the reason, and the caller sees no error.
  const Case cases[] = {
      {"applied as written", "Warning", false, false, {"Warning"}, {}},
      {"the variable outranks the file", "error", true, false, {}, {}},
      {"empty changes nothing", "", false, false, {}, {}},
      {"refused", "error", false, true, {"error"}, {"WARN vesk: log-level 'error' not applied: subscriber gone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> handed;
    // Captures the case and the list by reference, which is fine because the control is used only
    // within this iteration.
    const common::log::LogLevelControl control = [&](std::string_view level) -> std::expected<void, std::string> {
      handed.emplace_back(level);
      if (c.control_fails) return std::unexpected(std::string("subscriber gone"));
      return {};
    };
    test::LogCapture logs("info");
    start_path_detail::apply_configured_log_level(c.level, &control, c.variable_set);
    EXPECT_EQ(handed, c.handed);
    EXPECT_EQ(start_path_own_events(logs), c.events);
  }
  // No control installed yet: nothing to call.
  start_path_detail::apply_configured_log_level("error", nullptr, false);
}

}  // namespace
}  // namespace vesk::app
