/*
 * Checks how log filter text becomes per-target level decisions. The text is a comma-separated
 * list of levels and target=level pairs. It has three readers: the start filter falls back to info
 * on any error, the strict parse returns the error, and the lenient parse skips bad parts and
 * reports them. A last test covers the mapping of level names.
 */
#include "common/log/filter.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::common::log {
namespace {

// One row asks a single question: with this variable text, does an event of this level and target
// pass?
struct FilterCase {
  const char* name;
  std::optional<std::string_view> variable;  // nullopt: unset
  Level level;
  const char* target;
  bool passes;
};

// The most specific matching target decides, and the bare level applies when no target matches.
// Under "vesk=debug,warn" a debug event for vesk::run passes, but vesk_config falls to warn
// because a target only covers itself and names below it after a double colon. An unset variable
// means info, while an empty one holds no directives and passes nothing.
TEST(LogFilter, StartFilterDecidesPerLevelAndTarget) {
  const FilterCase cases[] = {
      {"unset passes info", std::nullopt, Level::Info, "vesk", true},
      {"unset passes warn", std::nullopt, Level::Warn, "vesk_dns::server", true},
      {"unset passes error", std::nullopt, Level::Error, "x", true},
      {"unset hides debug", std::nullopt, Level::Debug, "vesk", false},
      {"unset hides trace", std::nullopt, Level::Trace, "vesk", false},
      {"target debug shows own debug", "vesk=debug,warn", Level::Debug, "vesk", true},
      {"target covers submodule", "vesk=debug,warn", Level::Debug, "vesk::run", true},
      {"target is no plain prefix", "vesk=debug,warn", Level::Info, "vesk_config::proxy_parser",
       false},
      {"default warn passes warn", "vesk=debug,warn", Level::Warn, "vesk_config", true},
      {"target hides trace", "vesk=debug,warn", Level::Trace, "vesk", false},
      {"longest target wins", "vesk_dns=error,vesk_dns::cache=trace", Level::Trace,
       "vesk_dns::cache", true},
      {"shorter target for sibling", "vesk_dns=error,vesk_dns::cache=trace", Level::Warn,
       "vesk_dns::server", false},
      {"no default: unmatched target off", "vesk=trace", Level::Error, "vesk_dns", false},
      {"letter case of level ignored", "VESK=DeBuG", Level::Debug, "VESK", true},
      {"spaces and empty parts skipped", " warn , ,vesk = info ", Level::Info, "vesk", true},
      {"later directive replaces earlier", "debug,error", Level::Warn, "vesk", false},
      {"off passes nothing", "off", Level::Error, "vesk", false},
      {"one invalid directive: all info", "vesk=debug,loud", Level::Debug, "vesk", false},
      {"one invalid directive: info passes", "error,vesk=loud", Level::Info, "other", true},
      {"bad target: info", "a b=debug", Level::Info, "x", true},
      {"not UTF-8: info", "\xff" "debug", Level::Info, "x", true},
      {"empty variable passes nothing", "", Level::Error, "vesk", false},
      {"only commas pass nothing", ",,", Level::Error, "vesk", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the variable's value as an argument, so these rows need no change to the environment.
    const LogFilter f = start_filter_from(c.variable);
    EXPECT_EQ(f.enabled(c.level, c.target), c.passes);
  }
}

// Covers the step the table leaves out, reading the real environment variable.
TEST(LogFilter, InitReadsTheVariable) {
  ::setenv(kLogFilterVariable, "vesk=trace", 1);
  EXPECT_TRUE(init_log_filter().enabled(Level::Trace, "vesk"));
  ::unsetenv(kLogFilterVariable);
  // With the variable removed, the next call must fall back to info, so the value cannot be cached
  // from the first call.
  const LogFilter f = init_log_filter();
  EXPECT_TRUE(f.enabled(Level::Info, "vesk"));
  EXPECT_FALSE(f.enabled(Level::Debug, "vesk"));
}

// The error quotes the failing part alone, not the whole text. An unknown level and an empty
// target give different reasons.
TEST(LogFilter, StrictParseNamesTheBadDirective) {
  auto bad = LogFilter::parse("info,vesk=chatty");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "`vesk=chatty`: invalid level filter");
  auto bad_target = LogFilter::parse("=debug");
  ASSERT_FALSE(bad_target.has_value());
  EXPECT_EQ(bad_target.error(), "`=debug`: invalid filter directive");
}

TEST(LogFilter, LenientParseSkipsAndReports) {
  std::vector<std::string> skipped;
  // The callback gets views of the part and the reason, which are copied into strings for the
  // comparison below.
  const LogFilter f = LogFilter::parse_lenient(
      "loud,vesk=debug,x=y", [&](std::string_view part, std::string_view reason) {
        skipped.push_back(std::string(part) + ": " + std::string(reason));
      });
  // Bad parts are reported in the order they appear, and the valid one between them is kept.
  EXPECT_EQ(skipped, (std::vector<std::string>{"loud: invalid level filter",
                                               "x=y: invalid level filter"}));
  EXPECT_EQ(f.directives(), (std::vector<Directive>{{"vesk", LevelFilter::Debug}}));
  // The maximum comes from the directives that were kept, here the single debug one.
  EXPECT_EQ(f.max_level(), LevelFilter::Debug);
}

// Maps "warning" to warn and "silent" to off in any letter case, and lowercases everything else
// without checking it, so unknown names pass through for the parser to refuse. Only ASCII letters
// change, which is why the first letter of the last row stays a capital.
TEST(LogFilter, MapLogLevel) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"warning", "warn"}, {"Warning", "warn"}, {"silent", "off"},   {"SILENT", "off"},
      {"DEBUG", "debug"},  {"Trace", "trace"},  {"info", "info"},    {"error", "error"},
      {"warn", "warn"},    {"", ""},            {"Loud", "loud"},    {"ÄRGER", "Ärger"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(map_log_level(in), out);
  }
}

}  // namespace
}  // namespace vesk::common::log
