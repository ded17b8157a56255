/*
 * Builds the text of one log event as a single string that ends in a newline. format_log_line
 * starts with the result of format_utc_timestamp, then appends level, target, message and fields
 * in that order. Target, message, field keys and field values all pass through append_escaped,
 * while the separators and colour codes are added raw around them. Colour codes appear only when
 * the caller asks for them, and colour_from_env gives a caller that answer.
 */
#include "common/log/line.hpp"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "common/log/escape.hpp"

namespace vesk::common::log {
namespace {

// The numeric value of Level indexes this table and kLevelColour, so both must keep the enum's
// order. The padding to five characters keeps targets aligned.
constexpr std::array<std::string_view, 5> kLevelText{"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
// Magenta, blue, green, yellow, red.
constexpr std::array<std::string_view, 5> kLevelColour{"\x1b[35m", "\x1b[34m", "\x1b[32m",
                                                       "\x1b[33m", "\x1b[31m"};
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

void append_escaped(std::string& out, std::string_view text) {
  if (needs_log_escape(text))
    out += escape_for_log(text);
  else
    out += text;
}

}  // namespace

std::string format_utc_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto us = floor<microseconds>(time);
  // floor rounds towards the past, so the time of day stays non-negative before 1970: 1.5 s before
  // the epoch gives 1969-12-31T23:59:58.500000Z.
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const hh_mm_ss hms{us - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

std::string format_log_line(std::chrono::system_clock::time_point time, Level level,
                            std::string_view target, std::string_view message,
                            std::initializer_list<Field> fields, bool colour) {
  const auto li = static_cast<std::size_t>(level);
  std::string out;
  out.reserve(64 + target.size() + message.size());
  if (colour) out += kDim;
  out += format_utc_timestamp(time);
  if (colour) out += kReset;
  out += ' ';
  if (colour) out += kLevelColour[li];
  out += kLevelText[li];
  if (colour) out += kReset;
  out += ' ';
  if (colour) out += kDim;
  append_escaped(out, target);
  out += ':';
  if (colour) out += kReset;
  out += ' ';
  append_escaped(out, message);
  for (const auto& f : fields) {
    out += ' ';
    if (colour) out += kItalic;
    append_escaped(out, f.key);
    if (colour) out += kReset;
    out += '=';
    append_escaped(out, f.value);
  }
  out += '\n';
  return out;
}

bool colour_from_env() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0';
}

}  // namespace vesk::common::log
