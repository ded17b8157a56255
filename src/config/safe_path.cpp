/*
 * Decides whether a path stays inside a directory, in two passes: first on normalized text alone,
 * then with symbolic links followed on both sides. The provider and home checks share that core
 * but differ in what a relative path is joined to and in what they return. An escape becomes an
 * error or, when the environment switch is on, a warning followed by the same return value a
 * contained path gets.
 */
#include "config/safe_path.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "common/log.hpp"

namespace vesk::config {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSafePathLogTarget = "vesk_config::safe_path";

bool check_disabled() {
  // The name is copied into a std::string because getenv needs a terminated string, which a
  // string_view does not promise. An unset variable leaves the check on.
  const char* v = std::getenv(std::string(kSkipSafePathCheckVar).c_str());
  return v != nullptr && skip_safe_path_check_value(v);
}

std::expected<fs::path, std::string> absolute_normal(const fs::path& path) {
  // The current directory is read only for a relative path, so an absolute one cannot fail here.
  if (path.is_absolute()) return normalize_lexically(path);
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::unexpected(fmt::format("cannot resolve current directory: {}", ec.message()));
  return normalize_lexically(cwd / path);
}

// is_within: `dir`'s components are a prefix of `target`'s, compared exactly.
bool is_within(const fs::path& target, const fs::path& dir) {
  auto t = target.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++t) {
    if (d->empty()) continue;  // a trailing separator
    // Whole components are compared, so "/srv/ab" is not within "/srv/a", though its text starts
    // the same way. A directory counts as within itself.
    if (t == target.end() || *t != *d) return false;
  }
  return true;
}

// resolve_links: the deepest ancestor of `p` that exists (following links),
// made canonical, with the components below it appended unchanged. An
// ancestor that cannot be resolved is kept as it is.
fs::path resolve_links(const fs::path& p) {
  fs::path existing = p;
  fs::path rest;
  std::error_code ec;
  // canonical needs an existing path, but the target may not be created yet, so missing names are
  // peeled off the end. With only "/h" present, "/h/a/b" gives rest "b", then "a/b". The loop ends
  // at the root at the latest.
  while (!fs::exists(existing, ec) && existing.has_relative_path()) {
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
  fs::path canonical = fs::canonical(existing, ec);
  if (ec) canonical = existing;
  return rest.empty() ? canonical : canonical / rest;
}

std::string_view via_text(PathEscape escape) { return escape == PathEscape::Symlink ? " via a symlink" : ""; }

}  // namespace

bool skip_safe_path_check_value(std::string_view value) noexcept {
  return value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" || value == "True";
}

fs::path normalize_lexically(const fs::path& path) {
  fs::path out = path.root_path();
  for (const fs::path& c : path.relative_path()) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // "/a/../../b" becomes "/b". In a relative path a leading ".." is dropped too, so callers
      // join it to an absolute base before normalizing.
      if (out.has_relative_path()) out = out.parent_path();
      continue;
    }
    out /= c;
  }
  return out;
}

std::expected<PathCheck, std::string> check_path_within(const fs::path& dir, const fs::path& path) {
  auto base = absolute_normal(dir);
  if (!base) return std::unexpected(std::move(base.error()));
  PathCheck out;
  // Joining comes before normalizing so that ".." climbs out of the base: "../x" under "/srv/p"
  // becomes "/srv/x", an escape.
  out.target = normalize_lexically(path.is_absolute() ? path : *base / path);
  // Links are followed only once the lexical pass succeeds. The base is resolved as well, since it
  // may itself be reached through a link and would then never match a resolved target.
  if (!is_within(out.target, *base))
    out.escape = PathEscape::Lexical;
  else if (!is_within(resolve_links(out.target), resolve_links(*base)))
    out.escape = PathEscape::Symlink;
  return out;
}

std::expected<fs::path, std::string> check_provider_path(const fs::path& dir, const fs::path& path) {
  auto check = check_path_within(dir, path);
  if (!check) return std::unexpected(std::move(check.error()));
  if (!check->escape) return std::move(check->target);
  const std::string_view via = via_text(*check->escape);
  // The switch is consulted only after an escape is found, so it has no effect on contained paths.
  if (!check_disabled())
    return std::unexpected(
        fmt::format("path '{}' escapes the provider directory '{}'{}", path.string(), dir.string(), via));
  VESK_WARN(kSafePathLogTarget,
            "{} is set: allowing provider path '{}' that escapes the provider directory '{}'{} \xE2\x80\x94 the "
            "path-containment protection (issue #429) is DISABLED; unset {} to restore it",
            kSkipSafePathCheckVar, path.string(), dir.string(), via, kSkipSafePathCheckVar);
  return std::move(check->target);
}

ConfigResult<fs::path> check_home_write_path(std::string_view what, const fs::path& path, const fs::path& home_dir) {
  // Made absolute against the working directory first, because check_path_within would join a
  // relative path to home_dir and judge a different file from the one later used.
  auto absolute = absolute_normal(path);
  if (!absolute) return std::unexpected(ConfigError{std::move(absolute.error())});
  auto check = check_path_within(home_dir, *absolute);
  if (!check) return std::unexpected(ConfigError{std::move(check.error())});
  if (!check->escape) return path;
  const std::string_view via = via_text(*check->escape);
  if (!check_disabled())
    return std::unexpected(ConfigError{
        fmt::format("{} path '{}' escapes the home directory '{}'{}", what, path.string(), home_dir.string(), via)});
  VESK_WARN(kSafePathLogTarget,
            "{} is set: allowing {} path '{}' that escapes the home directory '{}'{} \xE2\x80\x94 the "
            "path-containment protection is DISABLED; unset {} to restore it",
            kSkipSafePathCheckVar, what, path.string(), home_dir.string(), via, kSkipSafePathCheckVar);
  return path;
}

}  // namespace vesk::config
