/*
 * Decides whether a connection's process name, process path or owning uid satisfies a rule. The
 * matches methods take the field from the metadata and hand names and paths to free functions that
 * work on plain values. For paths, the form of the payload picks a mode, and the mode held by the
 * rule selects the comparison.
 */
#include "rules/kinds/process_rules.hpp"

#include "platform/rule_platform.hpp"

namespace vesk::rules {
namespace {

using platform::kPathSeparators;

bool is_separator(char c) noexcept { return kPathSeparators.find(c) != std::string_view::npos; }

// The platform constant picks the comparison at compile time, so a build holds one behavior.
bool same_name(std::string_view a, std::string_view b) noexcept {
  if constexpr (platform::kProcessNameIgnoresCase) return equals_ignore_ascii_case(a, b);
  return a == b;
}

// The last component of `path` (trailing separators ignored), or nothing
// for a path that has none ("/", "..", "a/..").
std::optional<std::string_view> last_component(std::string_view path) noexcept {
  while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
  // For "/usr/bin/" the loop leaves "/usr/bin", the cut is 4 and the result is "bin", a view into
  // the caller's text.
  const std::size_t cut = path.find_last_of(kPathSeparators);
  const std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (last.empty() || last == "..") return std::nullopt;
  return last;
}

}  // namespace

bool ProcessNameRule::matches(const common::Metadata& m) const noexcept {
  return process_name_matches(m.process.view(), payload_);
}

bool process_name_matches(std::string_view process, std::string_view name) noexcept {
  return same_name(process, name);
}

ProcessPathMode process_path_mode(std::string_view payload) noexcept {
  if (payload.find('*') != std::string_view::npos) return ProcessPathMode::Glob;
  if (payload.find_first_of(kPathSeparators) != std::string_view::npos) return ProcessPathMode::Path;
  return ProcessPathMode::Name;
}

std::string process_path_glob_regex(std::string_view payload) {
  return glob_to_regex(payload, platform::kProcessGlobStar, platform::kProcessGlobIgnoresCase);
}

bool ProcessPathRule::matches(const common::Metadata& m) const noexcept {
  const std::string_view path = m.processPath.view();
  return !path.empty() && process_path_matches(mode_, regex_.get(), payload_, path);
}

bool process_path_matches(ProcessPathMode mode, const re2::RE2* glob, std::string_view payload,
                          std::string_view path) noexcept {
  switch (mode) {
    case ProcessPathMode::Glob:
      return glob != nullptr && regex_search(*glob, path);
    case ProcessPathMode::Path:
      // The payload "/opt/app" accepts "/opt/app/bin", where index 8 is a separator, but not
      // "/opt/apple", where it is 'l'. The size test keeps that index in range.
      return path == payload || (path.starts_with(payload) && path.size() > payload.size() &&
                                 is_separator(path[payload.size()]));
    case ProcessPathMode::Name: {
      const auto last = last_component(path);
      return (last ? *last : path) == payload;
    }
  }
  return false;
}

bool UidRule::matches(const common::Metadata& m) const noexcept {
  // Presence is tested before the value is read, so an unknown uid is not taken for 0.
  return platform::kRuleUidKnown && m.uid && *m.uid == uid_;
}

bool UidRule::should_find_process() const noexcept { return platform::kRuleUidKnown; }
bool UidRule::never_matches() const noexcept { return !platform::kRuleUidKnown; }

}  // namespace vesk::rules
