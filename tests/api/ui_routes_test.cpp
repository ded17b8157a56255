// The web page under "/ui": the built-in page for every path below it, and
// the external folder's files with every way out of the folder refused.
#include "api/ui_routes.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "api/routes.hpp"
#include "support/api_requests.hpp"
#include "support/async_test.hpp"
#include "support/temp_dir.hpp"

namespace vesk::api {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders first. The stream is a temporary, so the file is flushed and
// closed when the statement ends and can be served at once.
void write_ui_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The needles include their double quotes, so they match string literals in the page's script and
// not a mention in plain text.
TEST(UiPage, BuiltInPageMakesTheCallsItNeeds) {
  const std::string page(builtin_ui_page());
  EXPECT_TRUE(page.starts_with("<!doctype html>"));
  EXPECT_NE(page.find("<title>vesk</title>"), std::string::npos);
  for (const char* needle : {"\"vesk-secret\"", "\"Bearer \"", "\"token\"", "\"/api/config/save\"", "\"/traffic?token=\"",
                             "\"/api/proxy-groups\"", "\"/api/subscriptions\"", "\"/rules/reorder\"", "\"/configs\""})
    EXPECT_NE(page.find(needle), std::string::npos) << needle;
}

// Sends requests through the complete router, so route matching and path decoding are tested
// together with the file lookup.
class UiRoutes : public test::AsyncTest {
 protected:
  // No folder selects the built-in page; a folder makes "/ui" serve from it instead.
  std::shared_ptr<const Router> router_for(std::optional<fs::path> folder) {
    auto state = std::make_shared<ApiState>(common::log::make_log_broadcast());
    state->tunnel = tunnel::Tunnel::create();
    state->external_ui_dir = std::move(folder);
    return build_router(state);
  }
  // The path is passed on as written, with percent escapes undecoded, which the escape cases below
  // depend on.
  ApiResponse get(const std::shared_ptr<const Router>& router, std::string path) {
    return run(router->dispatch(test::loopback_api_request("GET", std::move(path))));
  }
};

TEST_F(UiRoutes, BuiltInPageForEveryPathBelowUi) {
  const auto router = router_for(std::nullopt);
  for (const char* path : {"/ui", "/ui/x", "/ui/a/b/c.js"}) {
    const auto res = get(router, path);
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_EQ(res.content_type, "text/html; charset=utf-8") << path;
    EXPECT_EQ(res.body, builtin_ui_page()) << path;
  }
}

TEST_F(UiRoutes, ExternalFolderServesItsFilesOnly) {
  test::TempDir dir("vesk-ui");
  // The served folder is one level below the temporary one, so secret.txt lies outside it yet
  // within reach of a single "..".
  const fs::path root = dir / "ui";
  write_ui_file(root / "index.html", "root page");
  write_ui_file(root / "app.js", "js");
  write_ui_file(root / "sub" / "index.html", "sub page");
  write_ui_file(root / "sp ace.css", "css");
  write_ui_file(dir / "secret.txt", "outside");
  fs::create_symlink(dir / "secret.txt", root / "link-out");
  fs::create_directory_symlink(dir.path(), root / "dir-out");
  // A link whose target stays inside the folder is served: where the link leads decides, not that
  // it is a link.
  fs::create_symlink(root / "app.js", root / "link-in.js");

  const auto router = router_for(root);
  struct Case {
    const char* path;
    int status;
    const char* body;
    const char* type;
  };
  // A refused path answers exactly like a missing file: 404 with no body and no type. In
  // "/ui/sub/../../secret.txt" the first ".." returns to the root and the second reaches the
  // parent, where the file does exist, so the 404 comes from the refusal. The escapes %2e, %2f,
  // %5c and %00 stand for dot, slash, backslash and a zero byte; cutting the name at that zero
  // would have served app.js.
  const Case cases[] = {
      {"/ui", 200, "root page", "text/html; charset=utf-8"},
      {"/ui/", 200, "root page", "text/html; charset=utf-8"},
      {"/ui/index.html", 200, "root page", "text/html; charset=utf-8"},
      {"/ui/app.js", 200, "js", "text/javascript"},
      {"/ui/sub", 200, "sub page", "text/html; charset=utf-8"},
      {"/ui/sub/", 200, "sub page", "text/html; charset=utf-8"},
      {"/ui/sp%20ace.css", 200, "css", "text/css"},
      {"/ui/link-in.js", 200, "js", "text/javascript"},
      {"/ui/missing.js", 404, "", ""},
      {"/ui/../secret.txt", 404, "", ""},
      {"/ui/sub/../../secret.txt", 404, "", ""},
      {"/ui/%2e%2e/secret.txt", 404, "", ""},
      {"/ui/%2E%2E/secret.txt", 404, "", ""},
      {"/ui/.%2e/secret.txt", 404, "", ""},
      {"/ui/..%2fsecret.txt", 404, "", ""},
      {"/ui/..%5csecret.txt", 404, "", ""},
      {"/ui//etc/passwd", 404, "", ""},
      {"/ui/%2fetc%2fpasswd", 404, "", ""},
      {"/ui/link-out", 404, "", ""},
      {"/ui/dir-out/secret.txt", 404, "", ""},
      {"/ui/app.js%00.html", 404, "", ""},
  };
  for (const auto& c : cases) {
    const auto res = get(router, c.path);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
    EXPECT_EQ(res.content_type, c.type) << c.path;
  }
}

}  // namespace
}  // namespace vesk::api
