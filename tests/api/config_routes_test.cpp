// GET and PATCH /configs and the configuration save, over a state whose
// stored document a row sets, with a scripted log-level control.
#include "api/config_routes.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/subscription_update.hpp"
#include "config/raw_config_reader.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vesk::api {
namespace {

namespace fs = std::filesystem;

// Throws on a parse error, so a mistake in a test's YAML fails that test with the parser's message
// instead of reading a value that isn't there.
config::RawConfig config_routes_parse(std::string_view yaml) {
  auto raw = config::parse_raw_config(yaml);
  if (!raw) throw std::runtime_error(raw.error().message);
  return *raw;
}

// Calls the route handlers directly with a state of its own, so neither routing nor the access
// checks take part. Each test gets a new fixture, and with it a new tunnel, document and folder.
class ConfigRoutes : public test::AsyncTest {
 protected:
  std::shared_ptr<ApiState> state_ = std::make_shared<ApiState>(common::log::make_log_broadcast());
  test::TempDir dir_{"vesk-config-routes"};
  // What the scripted control was handed, and what it answers.
  std::vector<std::string> levels_;
  // When set, the control refuses with this text; when empty, it accepts.
  std::optional<std::string> control_error_;
  // Records the level before deciding on the answer, so a refused call still shows up in levels_.
  common::log::LogLevelControl control_ = [this](std::string_view level) -> std::expected<void, std::string> {
    levels_.emplace_back(level);
    if (control_error_) return std::unexpected(*control_error_);
    return {};
  };

  // Leaves config_path unset, which is the case the save test starts from.
  void SetUp() override {
    state_->tunnel = tunnel::Tunnel::create();
    state_->raw_config = std::make_shared<config::EditableRawConfig>(config::RawConfig{});
  }
  // Replaces the whole document, so keys from an earlier store don't linger. The lock is dropped
  // on return, before a handler needs the document.
  void store(std::string_view yaml) {
    std::unique_lock lock(state_->raw_config->mutex);
    state_->raw_config->raw = config_routes_parse(yaml);
  }
  // Returns a copy, so a value kept by a test doesn't change with later stores or patches.
  config::RawConfig stored() const { return stored_config_copy(*state_); }
  ApiResponse get() {
    ApiRequest request;
    return run(get_configs(*state_, request, PathParams{}));
  }
  // Skips the JSON step and picks the control explicitly; a null pointer stands for having none.
  // patch_json below takes the full path from body text and content type.
  ApiResponse patch(UpdateConfigRequest body, bool with_control = true) {
    return run(patch_config(*state_, std::move(body), with_control ? &control_ : nullptr));
  }
  ApiResponse patch_json(std::string body) {
    ApiRequest request;
    request.method = "PATCH";
    request.body = std::move(body);
    request.headers.push_back({"content-type", "application/json"});
    return run(patch_configs(*state_, request, PathParams{}));
  }
  ApiResponse save() {
    ApiRequest request;
    return run(save_config(*state_, request, PathParams{}));
  }
};

TEST_F(ConfigRoutes, ViewTable) {
  struct Case {
    const char* name;
    const char* yaml;
    std::string body;
  };
  // Unset ports are left out of the answer, except redir-port and tproxy-port, which show as 0. In
  // the second row the stored mode is global, yet the answer says rule, because the tunnel still
  // has its initial mode.
  const Case cases[] = {
      {"nothing set: defaults and the two fixed ports", "{}",
       R"({"mode":"rule","log-level":"info","redir-port":0,"tproxy-port":0,"allow-lan":false,)"
       R"("bind-address":"0.0.0.0","ipv6":false,"tun-enable":false})"},
      {"everything set, in key order",
       "log-level: warning\nport: 7890\nsocks-port: 7891\nmixed-port: 7892\ntproxy-port: 7893\n"
       "external-controller: 127.0.0.1:9090\nallow-lan: true\nbind-address: '*'\nipv6: true\n"
       "mode: global\ntun: {enable: true}\n",
       R"({"mode":"rule","log-level":"warning","mixed-port":7892,"socks-port":7891,"port":7890,"redir-port":0,)"
       R"("tproxy-port":7893,"external-controller":"127.0.0.1:9090","allow-lan":true,"bind-address":"*",)"
       R"("ipv6":true,"tun-enable":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.yaml);
    const ApiResponse r = get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, c.body);
  }
  // The mode is the tunnel's, not the stored text.
  state_->tunnel->set_mode(common::Mode::Direct);
  EXPECT_NE(get().body.find(R"("mode":"direct")"), std::string::npos);
}

TEST_F(ConfigRoutes, PatchTable) {
  struct Case {
    const char* name;
    UpdateConfigRequest body;
    std::optional<std::string> control_error;
    int status;
    std::string answer;
    common::Mode mode_after;
    // Empty means the document must hold no mode at all. For stored_level below, empty means the
    // level is still the "info" stored before each row.
    std::optional<std::string> stored_mode;
    std::optional<std::string> stored_level;
    std::vector<std::string> handed;  // to the control
  };
  const std::optional<std::string> none;
  const std::string invalid = R"({"message":"Body invalid"})";
  // Mode and level are stored differently: "GLOBAL" is written as "global", but "Warning" stays as
  // received. The last row shows the order of work: the control is handed "error" and refuses, and
  // since that happens before the mode is applied, neither the tunnel nor the document moves to
  // global.
  const Case cases[] = {
      {"mode in capitals", {"GLOBAL", none}, none, 204, "", common::Mode::Global, "global", none, {}},
      {"level with a capital, kept as received", {none, "Warning"}, none, 204, "", common::Mode::Rule, none,
       "Warning", {"Warning"}},
      {"both", {"Direct", "SILENT"}, none, 204, "", common::Mode::Direct, "direct", "SILENT", {"SILENT"}},
      {"trace refused before any change", {"global", "trace"}, none, 400, invalid, common::Mode::Rule, none, none, {}},
      {"unknown mode refused before any change", {"sideways", "debug"}, none, 400, invalid, common::Mode::Rule, none,
       none, {}},
      {"empty level", {none, ""}, none, 400, invalid, common::Mode::Rule, none, none, {}},
      {"nothing", {none, none}, none, 204, "", common::Mode::Rule, none, none, {}},
      {"control fails: nothing changes, the mode included", {"global", "error"}, "filter rejected", 500,
       R"({"message":"filter rejected"})", common::Mode::Rule, none, none, {"error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets everything a previous row may have changed, so the rows don't depend on their order.
    // This document has no mode key, which makes any stored mode the patch's doing.
    store("log-level: info\n");
    state_->tunnel->set_mode(common::Mode::Rule);
    levels_.clear();
    control_error_ = c.control_error;
    const ApiResponse r = patch(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(state_->tunnel->current_mode(), c.mode_after);
    EXPECT_EQ(stored().mode, c.stored_mode);
    EXPECT_EQ(stored().log_level, c.stored_level.value_or("info"));
    // For the refused bodies this list must be empty, which proves that validation comes before
    // the control is called.
    EXPECT_EQ(levels_, c.handed);
  }
}

// A missing control is no error: the patch still answers 204 and stores the level.
TEST_F(ConfigRoutes, PatchLogsTheModeAndStoresTheLevelWithoutAControl) {
  test::LogCapture capture("vesk_api=info");
  ASSERT_EQ(patch({"GLOBAL", "debug"}, /*with_control=*/false).status, 204);
  EXPECT_EQ(stored().log_level, "debug");
  const auto events = capture.events();
  // The request changes both mode and level, but only the mode change may log at info or above.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "INFO vesk_api::routes: Mode changed to global");
}

TEST_F(ConfigRoutes, PatchBodyKeys) {
  // No control is installed in this binary: the level is only stored.
  EXPECT_EQ(patch_json(R"({"log-level":"warn","other":1})").status, 204);
  EXPECT_EQ(stored().log_level, "warn");
  // Valid JSON with a value of the wrong type gives 422, while text that isn't JSON gives 400. The
  // unknown key in the first request is ignored.
  EXPECT_EQ(patch_json(R"({"mode":5})").status, 422);
  EXPECT_EQ(patch_json("not json").status, 400);
}

TEST_F(ConfigRoutes, SaveWritesKeepsABackupAndReportsFailures) {
  // No file behind the configuration.
  const ApiResponse none = save();
  EXPECT_EQ(none.status, 400);
  // The escapes are the UTF-8 bytes of a dash, and the body is compared byte for byte.
  EXPECT_EQ(none.body, "{\"message\":\"no backing config file \xE2\x80\x94 the daemon was started via --config-string\"}");

  const fs::path path = dir_ / "config.yaml";
  state_->config_path = path;
  store("mode: rule\nrules: ['MATCH,DIRECT']\n");
  const ApiResponse first = save();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"message":"config saved"})");
  // There was no earlier file to keep, so the first save must not leave a backup.
  EXPECT_FALSE(fs::exists(dir_ / "config.yaml.bak"));
  // Parses the file again instead of comparing text, so the checks hold however the writer formats
  // or orders the YAML.
  const auto read_back = [](const fs::path& p) {
    std::ifstream in(p);
    return config_routes_parse(std::string(std::istreambuf_iterator<char>(in), {}));
  };
  EXPECT_EQ(read_back(path), stored());

  // Taken before the next store replaces the document; the second save has to leave this version
  // in the backup and the new one in the main file.
  const config::RawConfig first_version = stored();
  store("mode: global\nrules: []\n");
  ASSERT_EQ(save().status, 200);
  EXPECT_EQ(read_back(path), stored());
  EXPECT_EQ(read_back(dir_ / "config.yaml.bak"), first_version);

  // A folder that is not there: 500 with the write's text, and the lock is
  // free again for the next save.
  state_->config_path = dir_ / "absent" / "config.yaml";
  const ApiResponse failed = save();
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("failed to write config file"), std::string::npos) << failed.body;
  state_->config_path = path;
  EXPECT_EQ(save().status, 200);
}

}  // namespace
}  // namespace vesk::api
