/*
 * Turns filter text such as "info,vesk_config=debug" into directives and decides by them whether
 * an event passes. parse_lenient splits the text at commas, has parse_directive read each part and
 * collects the results with add; parse builds on it but fails if a part was bad, and
 * start_filter_from then falls back to the default filter. enabled depends on the order that add
 * keeps, longest target first, to find the most specific directive.
 */
#include "common/log/filter.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "common/log/escape.hpp"
#include "common/utf8.hpp"

namespace vesk::common::log {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool is_target_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == ':' || c == '-' || c == '.';
}

std::expected<Directive, std::string> parse_directive(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    auto level = parse_level_filter(text);
    if (!level) return std::unexpected(std::string("invalid level filter"));
    // A bare level gets the empty target, which enabled matches against every event.
    return Directive{"", *level};
  }
  // Only the first "=" splits, so a second one lands in the level text and makes the level
  // invalid.
  const std::string_view target = trim(text.substr(0, eq));
  const std::string_view level_text = trim(text.substr(eq + 1));
  if (target.empty() || !std::ranges::all_of(target, is_target_char))
    return std::unexpected(std::string("invalid filter directive"));
  auto level = parse_level_filter(level_text);
  if (!level) return std::unexpected(std::string("invalid level filter"));
  return Directive{std::string(target), *level};
}

// A target directive covers its own module and the modules below it.
bool covers(std::string_view directive_target, std::string_view target) {
  // "vesk" covers "vesk" and "vesk::log" but not "vesk_config": what follows the prefix must be
  // empty or start a submodule.
  if (!target.starts_with(directive_target)) return false;
  const auto rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept {
  static constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> kNames{{
      {"trace", LevelFilter::Trace},
      {"debug", LevelFilter::Debug},
      {"info", LevelFilter::Info},
      {"warn", LevelFilter::Warn},
      {"error", LevelFilter::Error},
      {"off", LevelFilter::Off},
  }};
  // The longest name has five letters, so this test also keeps the writes to lower within bounds.
  if (text.size() > 5) return std::nullopt;
  char lower[5];
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view key(lower, text.size());
  for (const auto& [name, level] : kNames)
    if (name == key) return level;
  return std::nullopt;
}

void LogFilter::add(Directive d) {
  // A later directive for the same target replaces the earlier one.
  std::erase_if(directives_, [&](const Directive& x) { return x.target == d.target; });
  directives_.push_back(std::move(d));
  // The empty target sorts last and so acts as the default. Two different targets of equal length
  // cannot both cover the same event, so their relative order has no effect.
  std::ranges::stable_sort(directives_, [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  // Rebuilt from all directives, because the one just replaced may have been the most verbose.
  // Lower values let more through, so the minimum for "info,vesk=debug" is Debug.
  max_level_ = LevelFilter::Off;
  for (const auto& x : directives_) max_level_ = std::min(max_level_, x.level);
}

std::expected<LogFilter, std::string> LogFilter::parse(std::string_view text) {
  // Keeps the first bad part only, though parsing runs on to the end of the text.
  std::string error;
  LogFilter f = parse_lenient(text, [&](std::string_view part, std::string_view reason) {
    if (error.empty()) error = fmt::format("`{}`: {}", escape_for_log(part), reason);
  });
  if (!error.empty()) return std::unexpected(std::move(error));
  return f;
}

LogFilter LogFilter::parse_lenient(
    std::string_view text,
    const std::function<void(std::string_view, std::string_view)>& skipped) {
  LogFilter f;
  while (true) {
    const auto comma = text.find(',');
    // Without a further comma the position is npos and substr takes the whole rest. Empty parts
    // are skipped, so "info,,vesk=debug" is accepted, and empty text gives a filter without
    // directives.
    const std::string_view part = trim(text.substr(0, comma));
    if (!part.empty()) {
      auto d = parse_directive(part);
      if (d)
        f.add(std::move(*d));
      else if (skipped)
        skipped(part, d.error());
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return f;
}

bool LogFilter::enabled(Level level, std::string_view target) const noexcept {
  const auto lv = static_cast<std::uint8_t>(level);
  // Rejects early what is below even the most verbose directive, without comparing targets.
  if (lv < static_cast<std::uint8_t>(max_level_)) return false;
  // The first match decides even when it refuses: with "debug,vesk=error" an info event from
  // "vesk" is dropped, although the bare "debug" would let it pass.
  for (const auto& d : directives_)
    if (d.target.empty() || covers(d.target, target))
      return lv >= static_cast<std::uint8_t>(d.level);
  return false;
}

LogFilter start_filter_from(std::optional<std::string_view> value) {
  // kDefaultLogFilter has to parse, since the result is dereferenced without a test.
  auto fallback = [] { return *LogFilter::parse(kDefaultLogFilter); };
  if (!value || !common::is_valid_utf8(*value)) return fallback();
  auto parsed = LogFilter::parse(*value);
  // One bad part discards the whole value, not just that part.
  return parsed ? std::move(*parsed) : fallback();
}

LogFilter init_log_filter() {
  const char* value = std::getenv(kLogFilterVariable);
  return start_filter_from(value ? std::optional<std::string_view>(value) : std::nullopt);
}

// Translates two level names and returns others merely lower-cased, without checking them:
// "WARNING" gives "warn", "Info" gives "info".
std::string map_log_level(std::string_view level) {
  std::string lower = ascii_lower(level);
  if (lower == "warning") return "warn";
  if (lower == "silent") return "off";
  return lower;
}

}  // namespace vesk::common::log
