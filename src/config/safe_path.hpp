// Containment of paths that the configuration or the API names and that we
// write to (provider files and caches, downloaded geodata, the external UI
// folder): they must stay inside a directory (the provider directory, the
// home directory), lexically and after following symbolic links, unless
// SKIP_SAFE_PATH_CHECK turns the refusal into a warning.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_error.hpp"

namespace vesk::config {

inline constexpr std::string_view kSkipSafePathCheckVar = "SKIP_SAFE_PATH_CHECK";

// skip_safe_path_check_value: whether `value` of SKIP_SAFE_PATH_CHECK turns
// the check off: exactly "1", "t", "T", "true", "TRUE" or "True".
bool skip_safe_path_check_value(std::string_view value) noexcept;

// normalize_lexically drops "." components and lets ".." remove the normal
// component before it (at the root it is dropped), touching no file.
std::filesystem::path normalize_lexically(const std::filesystem::path& path);

enum class PathEscape {
  Lexical,  // the normalized target lies outside the directory
  Symlink,  // inside lexically, outside once links are followed
};

struct PathCheck {
  // The lexically normalized target (not the canonical one).
  std::filesystem::path target;
  // Set when the target escapes the directory.
  std::optional<PathEscape> escape;
};

// check_path_within: the directory is `dir` made absolute against the
// current directory, the target `path` when absolute, else the directory
// joined with it, both normalized lexically. The target must lie under the
// directory component by component (compared exactly); then, for both, the
// deepest existing ancestor is resolved through its links and the rest
// appended unchanged, and the comparison is made again. The error is "cannot
// resolve current directory: {}". Blocking: reads the file system.
std::expected<PathCheck, std::string> check_path_within(const std::filesystem::path& dir,
                                                        const std::filesystem::path& path);

// check_provider_path resolves `path` against the provider directory `dir`
// and returns the lexically normalized target. Errors: "cannot resolve
// current directory: {}"; "path '{}' escapes the provider directory '{}'",
// with " via a symlink" when only the links lead out. With the check off by
// SKIP_SAFE_PATH_CHECK (read at each call), an escape is accepted with a
// warning (target vesk_config::safe_path).
std::expected<std::filesystem::path, std::string> check_provider_path(const std::filesystem::path& dir,
                                                                      const std::filesystem::path& path);

// check_home_write_path: `path` (as written, relative to the working
// directory like every use of it) when it lies inside `home_dir`, lexically
// and through symlinks. Otherwise the error "{what} path '{}' escapes the
// home directory '{}'" (with " via a symlink"), or, when
// SKIP_SAFE_PATH_CHECK allows it, a warning (target vesk_config::safe_path)
// and the path.
ConfigResult<std::filesystem::path> check_home_write_path(std::string_view what, const std::filesystem::path& path,
                                                          const std::filesystem::path& home_dir);

}  // namespace vesk::config
