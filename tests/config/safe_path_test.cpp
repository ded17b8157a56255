/*
 * Runs check_provider_path and check_home_write_path against a real temporary tree whose symlinks
 * lead both inside and outside the provider directory. SetUp builds that tree afresh for each
 * test, and the tables compare the returned path or the exact error text. The environment and the
 * working directory belong to the whole process, so the tests set them before the calls and clear
 * or restore them afterwards.
 */
#include "config/safe_path.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vesk::config {
namespace {

namespace fs = std::filesystem;

// EnvVar sets (or clears) a variable for one scope.
class EnvVar {
 public:
  // A null value removes the variable, which covers a shell that had it set. An empty string still
  // leaves it set, and the tests treat that as a separate case.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() { ::unsetenv(name_); }

 private:
  // Held as a bare pointer, so the name must outlive the object; the tests pass string literals.
  const char* name_;
};

class ProviderPathCheck : public ::testing::Test {
 protected:
  test::TempDir tmp{"vesk-safe-path"};
  // Canonical, because the system's temporary directory may itself be reached through a link, and
  // a path built from the working directory would then differ from the expected one. Members
  // initialise in declaration order, so tmp must stay above root, and root above dir and outside.
  fs::path root = fs::canonical(tmp.path());
  fs::path dir = root / "providers";
  fs::path outside = root / "outside";

  void SetUp() override {
    fs::create_directories(dir / "sub");
    fs::create_directories(outside);
    std::ofstream(outside / "secret.txt") << "x";
    // Two links in dir lead out, one to a directory and one to a file. in-link stays inside, and
    // dir-link is a second way to reach dir itself.
    fs::create_directory_symlink(outside, dir / "out-link");
    fs::create_symlink(outside / "secret.txt", dir / "file-link");
    fs::create_directory_symlink(dir / "sub", dir / "in-link");
    fs::create_directory_symlink(dir, root / "dir-link");
  }

  // Quotes both the path and the directory as the caller gave them, not in normalised form, so d
  // must be spelled as it was passed to the check.
  std::string escapes(const std::string& path, const fs::path& d, bool via_link = false) const {
    return "path '" + path + "' escapes the provider directory '" + d.string() + "'" +
           (via_link ? " via a symlink" : "");
  }
};

// Dots are folded before containment is judged: "x/../../providers/a.yaml" climbs to root and
// comes back to dir/a.yaml, so it passes. Containment goes by whole components, so
// root/providers-evil is outside although its text starts with root/providers. Links are followed
// for the verdict only; the answer keeps the link's name, as in dir/in-link/a.yaml.
TEST_F(ProviderPathCheck, ContainmentTable) {
  EnvVar off("SKIP_SAFE_PATH_CHECK", nullptr);
  const struct {
    const char* name;
    fs::path dir;
    std::string path;
    std::string want;  // the resulting path, or the error text
    bool ok;
  } cases[] = {
      {"plain", dir, "rules/a.yaml", (dir / "rules/a.yaml").string(), true},
      {"dot and dot-dot inside", dir, "./x/.././y.yaml", (dir / "y.yaml").string(), true},
      {"out and back in", dir, "x/../../providers/a.yaml", (dir / "a.yaml").string(), true},
      {"absolute inside", dir, (dir / "sub/a").string(), (dir / "sub/a").string(), true},
      {"directory with dots", root / "x/.././providers/./", "a", (dir / "a").string(), true},
      {"link inside the directory", dir, "in-link/a.yaml", (dir / "in-link/a.yaml").string(), true},
      {"directory reached through a link", root / "dir-link", "sub/a.yaml", (root / "dir-link/sub/a.yaml").string(),
       true},
      {"one level up", dir, "../escape.yaml", escapes("../escape.yaml", dir), false},
      {"absolute outside", dir, "/etc/passwd", escapes("/etc/passwd", dir), false},
      {"name prefix is not containment", dir, "../providers-evil/a", escapes("../providers-evil/a", dir), false},
      {"directory link leads out", dir, "out-link/new.yaml", escapes("out-link/new.yaml", dir, true), false},
      {"file link leads out", dir, "file-link", escapes("file-link", dir, true), false},
      {"dot-dot at the root is dropped", "/", "../../etc/x", "/etc/x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = check_provider_path(c.dir, c.path);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->string(), c.want);
    } else {
      // Equal only when r holds an error with this very text, so a path returned by mistake fails
      // here too.
      EXPECT_EQ(r, std::unexpected(c.want));
    }
  }
}

// The home check takes a relative path from the working directory (not from
// the home), answers the path as written, and refuses links that lead out
// like the provider check does.
TEST_F(ProviderPathCheck, HomeWritePathTable) {
  EnvVar off("SKIP_SAFE_PATH_CHECK", nullptr);
  const fs::path before = fs::current_path();
  // The relative cases start from here: "sub/ui" means dir/sub/ui, while
  // "../providers/../outside/x" climbs to root, enters dir, leaves again and ends at
  // root/outside/x.
  fs::current_path(dir);
  const std::string home_esc = "' escapes the home directory '" + dir.string() + "'";
  const struct {
    const char* name;
    fs::path path;
    std::string error;  // empty: allowed
  } cases[] = {
      {"relative, from the working directory", "sub/ui", ""},
      {"absolute inside", dir / "a/b", ""},
      {"link inside", dir / "in-link/x", ""},
      {"relative, one level up", "../providers/../outside/x", "ui path '../providers/../outside/x" + home_esc},
      {"directory link leads out", "out-link/ui", "ui path 'out-link/ui" + home_esc + " via a symlink"},
      {"file link leads out", dir / "file-link", "ui path '" + (dir / "file-link").string() + home_esc + " via a symlink"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = check_home_write_path("ui", c.path, dir);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, c.path);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  fs::current_path(before);
}

TEST_F(ProviderPathCheck, RelativeDirectoryIsTakenFromTheCurrentOne) {
  const fs::path before = fs::current_path();
  fs::current_path(root);
  const auto inside = check_provider_path("providers", "a.yaml");
  const auto escape = check_provider_path("providers/", "../b.yaml");
  // Both results are taken before the directory is put back, since the relative "providers" means
  // root/providers only while root is current.
  fs::current_path(before);
  EXPECT_EQ(inside, dir / "a.yaml");
  EXPECT_EQ(escape, std::unexpected(std::string("path '../b.yaml' escapes the provider directory 'providers/'")));
}

TEST_F(ProviderPathCheck, OnlySixValuesTurnTheCheckOff) {
  // The match is exact, with no trimming or case folding, which is why "true " and "tRUE" in the
  // second list leave the check on.
  for (const char* value : {"1", "t", "T", "true", "TRUE", "True"}) {
    SCOPED_TRACE(value);
    EnvVar env("SKIP_SAFE_PATH_CHECK", value);
    test::LogCapture log("warn");
    // With the check off the joined path is still normalised, so "../escape.yaml" comes back as
    // root/escape.yaml. Each of the two escapes logs its own warning.
    EXPECT_EQ(check_provider_path(dir, "../escape.yaml"), root / "escape.yaml");
    EXPECT_EQ(check_provider_path(dir, "out-link/x"), dir / "out-link/x");
    const auto events = log.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "WARN vesk_config::safe_path: SKIP_SAFE_PATH_CHECK is set: allowing provider path "
                         "'../escape.yaml' that escapes the provider directory '" + dir.string() +
                         "' \xE2\x80\x94 the path-containment protection (issue #429) is DISABLED; unset "
                         "SKIP_SAFE_PATH_CHECK to restore it");
    EXPECT_NE(events[1].find("'out-link/x' that escapes the provider directory '" + dir.string() +
                             "' via a symlink \xE2\x80\x94"),
              std::string::npos)
        << events[1];
  }
  for (const char* value : {"yes", "0", "", "true ", "tRUE"}) {
    SCOPED_TRACE(value);
    EnvVar env("SKIP_SAFE_PATH_CHECK", value);
    EXPECT_FALSE(check_provider_path(dir, "../escape.yaml").has_value());
  }
}

}  // namespace
}  // namespace vesk::config
