// PROCESS-NAME, PROCESS-PATH and UID: the kinds that need the owning
// process, looked up on demand. How names, paths and globs compare on this
// platform is set in platform/rule_platform.hpp.
#pragma once

#include <cstdint>

#include "rules/kinds/basic_rule.hpp"
#include "rules/regex.hpp"

namespace vesk::rules {

// PROCESS-NAME: the process name equals the payload (byte for byte here).
class ProcessNameRule final : public BasicRule {
 public:
  ProcessNameRule(std::string name, SharedTarget target)
      : BasicRule(std::move(name), std::move(target)) {}
  RuleType rule_type() const noexcept override { return RuleType::ProcessName; }
  bool matches(const common::Metadata& m) const noexcept override;
  bool should_find_process() const noexcept override { return true; }
};

enum class ProcessPathMode : std::uint8_t { Glob, Path, Name };

// process_path_mode: a payload with "*" is a glob; else one with a path
// separator is a path; else a file name.
ProcessPathMode process_path_mode(std::string_view payload) noexcept;
// process_path_glob_regex: the anchored pattern of a glob payload; "*" does
// not cross a separator.
std::string process_path_glob_regex(std::string_view payload);

// process_name_matches: the PROCESS-NAME test of a process name.
bool process_name_matches(std::string_view process, std::string_view name) noexcept;
// process_path_matches: the PROCESS-PATH test of a non-empty `path` in
// `mode`; `glob` is the compiled glob in Glob mode (null never matches).
bool process_path_matches(ProcessPathMode mode, const re2::RE2* glob, std::string_view payload,
                          std::string_view path) noexcept;

// PROCESS-PATH in one of three modes:
// - Glob: the expression matches the whole path.
// - Path: the path is the payload, or lies below it (the rest begins with a
//   separator); a payload ending in a separator matches only itself.
// - Name: the last component of the path equals the payload; a path
//   without a last component is compared whole.
class ProcessPathRule final : public BasicRule {
 public:
  // `regex`: the compiled process_path_glob_regex in Glob mode, else null.
  ProcessPathRule(ProcessPathMode mode, RegexPtr regex, std::string payload, SharedTarget target)
      : BasicRule(std::move(payload), std::move(target)), mode_(mode), regex_(std::move(regex)) {}
  RuleType rule_type() const noexcept override { return RuleType::ProcessPath; }
  bool matches(const common::Metadata& m) const noexcept override;
  bool should_find_process() const noexcept override { return true; }
  ProcessPathMode mode() const noexcept { return mode_; }

 private:
  ProcessPathMode mode_;
  RegexPtr regex_;
};

// UID: the owning user id is known and equal. The uid comes with the
// process lookup, so the rule asks for it.
class UidRule final : public BasicRule {
 public:
  UidRule(std::string payload, SharedTarget target, std::uint32_t uid)
      : BasicRule(std::move(payload), std::move(target)), uid_(uid) {}
  RuleType rule_type() const noexcept override { return RuleType::Uid; }
  bool matches(const common::Metadata& m) const noexcept override;
  bool should_find_process() const noexcept override;
  bool never_matches() const noexcept override;
  std::uint32_t uid() const noexcept { return uid_; }

 private:
  std::uint32_t uid_;
};

}  // namespace vesk::rules
