// Containment of paths that the configuration or the API names and that we
// write to (downloaded geodata, provider caches, the external UI folder):
// they must stay inside a directory (the home directory, the provider
// directory), lexically and after following symlinks, unless the user set
// SKIP_SAFE_PATH_CHECK to turn the refusal into a warning.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::common {

inline constexpr std::string_view kSkipSafePathCheckVar = "SKIP_SAFE_PATH_CHECK";

// safe_path_check_disabled: SKIP_SAFE_PATH_CHECK holds exactly one of "1",
// "t", "T", "true", "TRUE", "True". Reads the environment on every call.
bool safe_path_check_disabled() noexcept;

// lexically_normal_absolute: `path` joined to the current directory when
// relative, "." components dropped, ".." removing the previous component
// (at the root it is dropped). The file system is not consulted. Fails only
// when the current directory cannot be read.
std::expected<std::filesystem::path, std::string> lexically_normal_absolute(const std::filesystem::path& path);

enum class PathEscape {
  Lexical,  // the normalized path lies outside the directory
  Symlink,  // inside lexically, outside once links are followed
};

struct PathCheck {
  // The lexically normalized target (not the canonical one).
  std::filesystem::path target;
  // Set when the target escapes `dir`; the caller refuses it, or accepts it
  // with a warning when safe_path_check_disabled().
  std::optional<PathEscape> escape;
};

// check_path_within: the target is `path` when absolute, else `dir` joined
// with it, both normalized lexically; then, for both, the deepest existing
// ancestor is resolved through links and the rest appended unchanged.
// Components are compared exactly. The error is "cannot resolve current
// directory: {}". Blocking (reads the file system).
std::expected<PathCheck, std::string> check_path_within(const std::filesystem::path& dir,
                                                        const std::filesystem::path& path);

}  // namespace vesk::common
