// Containment of provider paths: a configured provider file or cache path
// must stay inside the provider directory, lexically and after following
// symbolic links, unless SKIP_SAFE_PATH_CHECK turns the check off.
#pragma once

#include <expected>
#include <filesystem>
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

// check_provider_path resolves `path` against the provider directory `dir`
// (made absolute against the current directory) and returns the lexically
// normalized target. Errors: "cannot resolve current directory: {}"; "path
// '{}' escapes the provider directory '{}'" when the target is not under the
// directory component by component; the same with " via a symlink" when the
// deepest existing ancestors, resolved through their links, leave it. With
// the check off by SKIP_SAFE_PATH_CHECK (read at each call), an escape is
// accepted with a warning (target vesk_config::safe_path). Touches the file
// system only to resolve existing ancestors.
std::expected<std::filesystem::path, std::string> check_provider_path(const std::filesystem::path& dir,
                                                                      const std::filesystem::path& path);

// check_home_write_path: `path` (as written, relative to the working
// directory like every use of it) when it lies inside `home_dir`, lexically
// and through symlinks. Otherwise the error "{what} path '{}' escapes the
// home directory '{}'" (with " via a symlink"), or, when
// SKIP_SAFE_PATH_CHECK allows it, a warning (target vesk_config::safe_path)
// and the path. Touches the file system only to resolve existing ancestors.
ConfigResult<std::filesystem::path> check_home_write_path(std::string_view what, const std::filesystem::path& path,
                                                          const std::filesystem::path& home_dir);

}  // namespace vesk::config
