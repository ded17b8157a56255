/*
 * Decides whether a target path stays under a base directory, in two passes. Both paths are first
 * normalized as text and compared component by component; if that passes, both are resolved
 * through the links that exist on disk and compared again. An escape is reported in the result,
 * not as an error, and the environment switch is left for the caller to consult.
 */
#include "common/safe_path.hpp"

#include <array>
#include <cstdlib>
#include <system_error>

namespace vesk::common {
namespace {

namespace fs = std::filesystem;

fs::path normalize(const fs::path& absolute) {
  fs::path out = absolute.root_path();
  for (const fs::path& part : absolute.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the root there is no relative part left to remove, so "/../a" becomes "/a".
      if (out.has_relative_path()) out = out.parent_path();
      continue;
    }
    out /= part;
  }
  return out;
}

bool starts_with(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator
    // Whole components are compared, so "/a/bc" does not count as inside "/a/b".
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

// The deepest existing ancestor made canonical, the rest appended as is.
fs::path resolve_existing(const fs::path& normalized) {
  fs::path existing = normalized;
  fs::path rest;
  std::error_code ec;
  // Peels names off the end until something exists: with only "/a" present, "/a/b/c" gives
  // existing "/a" and rest "b/c".
  while (!existing.empty() && !fs::exists(existing, ec)) {
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    // A root is its own parent; without this check the loop would not end when even the root is
    // reported missing.
    if (existing == existing.parent_path()) break;
    existing = existing.parent_path();
  }
  fs::path canonical = fs::canonical(existing, ec);
  if (ec) canonical = existing;
  return rest.empty() ? canonical : canonical / rest;
}

}  // namespace

bool safe_path_check_disabled() noexcept {
  static constexpr std::array<std::string_view, 6> kOn{"1", "t", "T", "true", "TRUE", "True"};
  const char* v = std::getenv(std::string(kSkipSafePathCheckVar).c_str());
  if (v == nullptr) return false;
  for (const std::string_view on : kOn)
    if (on == v) return true;
  return false;
}

std::expected<fs::path, std::string> lexically_normal_absolute(const fs::path& path) {
  if (path.is_absolute()) return normalize(path);
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::unexpected("cannot resolve current directory: " + ec.message());
  return normalize(cwd / path);
}

std::expected<PathCheck, std::string> check_path_within(const fs::path& dir, const fs::path& path) {
  auto base = lexically_normal_absolute(dir);
  if (!base) return std::unexpected(std::move(base.error()));
  PathCheck out;
  out.target = path.is_absolute() ? normalize(path) : normalize(*base / path);
  if (!starts_with(out.target, *base)) {
    out.escape = PathEscape::Lexical;
    return out;
  }
  // The base is resolved too, since a base reached through a link would otherwise never match its
  // own resolved children.
  if (!starts_with(resolve_existing(out.target), resolve_existing(*base))) out.escape = PathEscape::Symlink;
  return out;
}

}  // namespace vesk::common
