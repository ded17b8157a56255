// The directive filter of the text output: which events are written.
//
// A filter is a list of comma-separated directives, each either `level` (the
// default for every target) or `target=level`. Levels are trace, debug, info,
// warn, error and off, in any letter case. A target directive applies to its
// own target and to every module below it: "vesk_config" matches
// "vesk_config" and "vesk_config::proxy_parser" but not "vesk_configx". The
// directive with the longest matching target decides; when none matches, the
// default directive decides; a filter without a default directive passes no
// event of an unmatched target. In particular a filter without directives
// (the variable set but empty) passes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace vesk::common::log {

// The threshold of a directive: events at or above it pass. Off passes none.
enum class LevelFilter : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

// parse_level_filter reads one level name (letter case ignored).
std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept;

struct Directive {
  std::string target;  // empty: the default directive
  LevelFilter level = LevelFilter::Off;

  bool operator==(const Directive&) const = default;
};

class LogFilter {
 public:
  // An empty filter: passes nothing.
  LogFilter() = default;

  // parse accepts `text` only when every non-empty directive in it parses;
  // otherwise the error names the first bad directive and why.
  static std::expected<LogFilter, std::string> parse(std::string_view text);

  // parse_lenient skips every bad directive, handing it and the reason to
  // `skipped`, and keeps the rest.
  static LogFilter parse_lenient(
      std::string_view text,
      const std::function<void(std::string_view directive, std::string_view reason)>& skipped);

  bool enabled(Level level, std::string_view target) const noexcept;

  // max_level is the most verbose threshold of any directive: an event below
  // it can be rejected without looking at its target.
  LevelFilter max_level() const noexcept { return max_level_; }

  const std::vector<Directive>& directives() const noexcept { return directives_; }

 private:
  void add(Directive d);

  // Longest target first, the default directive last.
  std::vector<Directive> directives_;
  LevelFilter max_level_ = LevelFilter::Off;
};

// The environment variable holding the start-up filter.
inline constexpr const char* kLogFilterVariable = "VESK_LOG";
inline constexpr std::string_view kDefaultLogFilter = "info";

// start_filter_from is init_log_filter over a given variable value: "info"
// when the value is absent, not valid UTF-8, or has a bad directive;
// otherwise the filter it spells (an empty value gives an empty filter).
LogFilter start_filter_from(std::optional<std::string_view> value);

// init_log_filter is the start-up filter from the VESK_LOG variable.
LogFilter init_log_filter();

// map_log_level turns a configured level text into a directive: lower-cased
// (ASCII letters only), then "warning" -> "warn", "silent" -> "off", anything
// else unchanged.
std::string map_log_level(std::string_view level);

}  // namespace vesk::common::log
