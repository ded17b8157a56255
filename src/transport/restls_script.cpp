/*
 * Turns script text into lines and later splits each record into data and padding.
 * parse_restls_script strips spaces and hands each comma-separated piece to parse_line;
 * restls_plan_record picks a line by record index and resolves a range still open through
 * restls_sample_length. Randomness is passed in throughout and nothing is remembered between
 * calls, so the caller has to advance the index itself.
 */
#include "transport/restls_script.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace vesk::transport {
namespace {

using common::TransportError;

// One past the largest target. number() still accepts 32768, so "32768" is refused as "target len
// > 32767" while "32769" is refused as an overflow.
constexpr std::uint32_t kNumberLimit = 32768;

// LineReader walks one line; numbers are digit runs, possibly empty (0).
struct LineReader {
  std::string_view rest;

  // number: nullopt when a digit would take the value past kNumberLimit.
  std::optional<std::uint32_t> number() {
    std::uint32_t value = 0;
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      value = value * 10 + static_cast<std::uint32_t>(rest.front() - '0');
      // Testing after each digit keeps value at 32768 or less before the next multiplication, so
      // the 32-bit arithmetic cannot wrap.
      if (value > kNumberLimit) return std::nullopt;
      rest.remove_prefix(1);
    }
    return value;
  }
};

std::expected<RestlsScriptLine, std::string_view> parse_line(std::string_view line,
                                                             common::crypto::RandomSource& random) {
  LineReader r{line};
  RestlsScriptLine out;
  const auto target = r.number();
  if (!target) return std::unexpected("target len overflow");
  if (*target == kNumberLimit) return std::unexpected("target len > 32767");
  out.target_len = *target;
  if (!r.rest.empty() && (r.rest.front() == '~' || r.rest.front() == '?')) {
    const bool draw_now = r.rest.front() == '?';
    r.rest.remove_prefix(1);
    const auto range = r.number();
    if (!range) return std::unexpected("random range overflow");
    if (*range > kNumberLimit - 1) return std::unexpected("random target range > 32767");
    if (out.target_len + *range > kNumberLimit) return std::unexpected("random target len > 32768");
    out.random_range = *range;
    // With '?' the draw is folded into the target and the range cleared, so later uses of the line
    // all give the same length: "250?100" becomes one fixed value from 250 to 349.
    if (draw_now) {
      out.target_len = restls_sample_length(out.target_len, out.random_range, random);
      out.random_range = 0;
    }
  }
  if (r.rest.empty()) return out;
  if (r.rest.front() != '<') return std::unexpected("unexpected content");
  r.rest.remove_prefix(1);
  const auto count = r.number();
  if (!count) return std::unexpected("response count overflow");
  if (!r.rest.empty()) return std::unexpected("trailing garbage after '<'");
  if (*count > 254) return std::unexpected("response count >= 255");
  out.response = static_cast<std::uint8_t>(*count);
  return out;
}

// uniform_below: a uniform draw from [0, bound), bound > 0, by rejection.
std::uint32_t uniform_below(std::uint32_t bound, common::crypto::RandomSource& random) {
  // The largest multiple of bound that fits; draws at or above it are repeated because they would
  // favour small remainders. For bound 100 the limit is 4294967200. A bound of 0 would divide by
  // zero, so restls_sample_length returns early for it.
  const std::uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  for (;;) {
    const std::uint32_t v = random.next_u32();
    if (v < limit) return v % bound;
  }
}

}  // namespace

std::expected<RestlsScript, TransportError> parse_restls_script(std::string_view text,
                                                                common::crypto::RandomSource& random) {
  std::string compact;
  compact.reserve(text.size());
  std::ranges::copy_if(text, std::back_inserter(compact), [](char c) { return c != ' '; });
  RestlsScript script;
  std::string_view rest = compact;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto line = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (line.empty()) continue;
    auto parsed = parse_line(line, random);
    if (!parsed)
      return std::unexpected(TransportError::config(fmt::format("restls: invalid script {}: {}", line, parsed.error())));
    script.push_back(*parsed);
  }
  return script;
}

std::uint32_t restls_sample_length(std::uint32_t target, std::uint32_t range, common::crypto::RandomSource& random) {
  if (range == 0) return target;
  return target + uniform_below(range, random);
}

RecordPlan restls_plan_record(std::size_t waiting, std::uint64_t index, const RestlsScript& script,
                              std::size_t overhead, common::crypto::RandomSource& random) {
  RecordPlan plan;
  std::size_t target = waiting;
  if (index < script.size()) {
    const auto& line = script[index];
    target = restls_sample_length(line.target_len, line.random_range, random);
    plan.response = line.response.has_value();
    plan.response_count = line.response.value_or(0);
  }
  const std::size_t extra = target == 0 ? 19 + uniform_below(100, random) : 0;
  // With overhead 12 and target 250, 40 waiting bytes get 210 bytes of padding and a record_len of
  // 262; 1000 waiting bytes are cut to 250 with no padding.
  const std::size_t padding = waiting < target ? target - waiting : extra;
  const std::size_t carried = std::min(waiting, target);
  // The cap can leave less room than was carried, so data_len is worked out again below: 20000
  // bytes past the script at overhead 12 give a 16384-byte record holding 16372 bytes of data.
  plan.record_len = std::min(overhead + carried + padding, kRestlsMaxRecordLen);
  const std::size_t room = plan.record_len > overhead ? plan.record_len - overhead : 0;
  plan.padding_len = std::min(room, padding);
  plan.data_len = room - plan.padding_len;
  return plan;
}

}  // namespace vesk::transport
