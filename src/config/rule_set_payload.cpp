/*
 * Turns the bytes of a rule set into a matcher. The layout is settled first: a ".mrs" payload goes
 * whole to its own reader, while text and YAML must pass a UTF-8 check and are then cut into
 * entries that flow through a sink into one builder, finished only after the last entry. Strict
 * mode turns a bad entry into an error; lenient mode leaves it to the builder. Failures travel as
 * error values, including the length_error thrown by a set that grows too large.
 */
#include "config/rule_set_payload.hpp"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "common/short_text.hpp"
#include "common/unicode_text.hpp"
#include "common/utf8.hpp"
#include "config/yaml/nesting.hpp"
#include "config/yaml/reader.hpp"
#include "rules/mrs_reader.hpp"

namespace vesk::config {
namespace {

using common::ContextError;

std::unexpected<ContextError> rule_set_payload_fail(std::string text) { return std::unexpected(ContextError(std::move(text))); }

// The view borrows the bytes, so the caller's span has to outlive it and every entry cut from it.
std::string_view rule_set_payload_as_text(std::span<const std::uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The trie refuses to grow past its index widths by throwing length_error;
// a payload that big is an error of that payload, not of the process.
std::string too_large(const std::length_error& e) { return fmt::format("rule set too large: {}", e.what()); }

// Gives the text and YAML path the same handling of length_error that the ".mrs" path has around
// its reader.
std::expected<rules::RuleSetMatcherPtr, std::string> finish_set(rules::RuleSetBuilder& builder) {
  try {
    return builder.finish();
  } catch (const std::length_error& e) {
    return std::unexpected(too_large(e));
  }
}

}  // namespace

// There is no default label, so NotGiven and a value outside the enumerators both end at the empty
// text.
std::string_view fmt_rule_set_format(RuleSetFormat f) noexcept {
  switch (f) {
    case RuleSetFormat::Yaml:
      return "yaml";
    case RuleSetFormat::Text:
      return "text";
    case RuleSetFormat::Mrs:
      return "mrs";
    case RuleSetFormat::NotGiven:
      break;
  }
  return "";
}

std::expected<RuleSetFormat, std::string> choose_rule_set_format(const std::optional<std::string>& raw) {
  // Absent and empty differ: no value gives NotGiven, but "" matches no name below and is an
  // error. "YAML" is accepted as "yaml"; " yaml" is not, as nothing trims it.
  if (!raw) return RuleSetFormat::NotGiven;
  std::string lower;
  common::push_ascii_lowercase(lower, *raw);
  if (lower == "yaml") return RuleSetFormat::Yaml;
  if (lower == "text") return RuleSetFormat::Text;
  if (lower == "mrs") return RuleSetFormat::Mrs;
  return std::unexpected(fmt::format("unsupported rule-set format: {}", lower));
}

PayloadLayout choose_payload_layout(std::span<const std::uint8_t> bytes, RuleSetFormat format) noexcept {
  // The magic is tested before the declared text format counts, so "MRS!" bytes declared as text
  // read as Mrs, while other bytes with no format given fall through to Yaml.
  if (format == RuleSetFormat::Mrs || rules::is_mrs_payload(bytes)) return PayloadLayout::Mrs;
  return format == RuleSetFormat::Text ? PayloadLayout::Text : PayloadLayout::Yaml;
}

void read_text_rule_set_entries(std::string_view text, const RuleSetEntrySink& sink) {
  while (!text.empty()) {
    // For "a\r\n#b\n\nc" the first eol is 2, the line trims to "a", and "#b\n\nc" remains; in the
    // end "a" and "c" reach the sink.
    const std::size_t eol = text.find('\n');
    const std::string_view line = common::trim_white_space(text.substr(0, eol));
    // A last line without "\n" must empty the text explicitly: npos + 1 wraps to 0, and the same
    // line would be read for ever.
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    // The test sees the trimmed line, so an indented "# x" is dropped, but "a # b" is handed over
    // whole.
    if (line.empty() || line.starts_with('#')) continue;
    sink(line);
  }
}

std::expected<void, ContextError> read_yaml_rule_set_entries(std::string_view text, bool strict,
                                                             const RuleSetEntrySink& sink) {
  // Checked before parsing, so that a document nested too deeply never reaches the parser.
  if (!config::yaml::check_yaml_nesting(text)) return rule_set_payload_fail("rule-set yaml exceeds the nesting-depth limit");
  auto doc = config::yaml::read_document(text);
  if (!doc) return std::unexpected(ContextError(std::move(doc.error().message)).context("rule-set yaml parse error"));
  const config::yaml::Value* payload = doc->is_mapping() ? doc->find("payload") : nullptr;
  if (payload == nullptr) return rule_set_payload_fail("rule-set yaml missing 'payload' key");
  if (!payload->is_sequence()) return rule_set_payload_fail("rule-set 'payload' is not a sequence");
  const auto& items = payload->items();
  // Strict mode checks every item before the first entry is fed, so that a
  // failing list feeds nothing.
  if (strict) {
    // For the items "a", 5, "b" this fails on item 1 with nothing fed; lenient reading feeds "a"
    // and "b".
    for (std::size_t i = 0; i < items.size(); ++i)
      if (!items[i].is_string()) return rule_set_payload_fail(fmt::format("rule-set 'payload' item {} is not a string", i));
  }
  for (const auto& item : items) {
    if (!item.is_string()) continue;
    const std::string_view entry = common::trim_white_space(item.as_string());
    if (!entry.empty()) sink(entry);
  }
  return {};
}

std::expected<rules::RuleSetMatcherPtr, ContextError> parse_rule_set_payload(std::span<const std::uint8_t> bytes,
                                                                            rules::RuleSetBehavior behavior,
                                                                            RuleSetFormat format,
                                                                            const rules::GeodataIndexes& indexes,
                                                                            bool strict, std::string_view name) {
  const PayloadLayout layout = choose_payload_layout(bytes, format);
  if (layout == PayloadLayout::Mrs) {
    std::expected<rules::RuleSetMatcherPtr, std::string> set;
    try {
      set = rules::read_mrs_rule_set(bytes, behavior, indexes, strict, name);
    } catch (const std::length_error& e) {
      set = std::unexpected(too_large(e));
    }
    if (!set) return rule_set_payload_fail(fmt::format("mrs parse error: {}", set.error()));
    return std::move(*set);
  }

  const std::string_view text = rule_set_payload_as_text(bytes);
  // The check sits after the ".mrs" branch because that layout is binary, and before the readers
  // because both require valid UTF-8.
  if (!common::is_valid_utf8(text)) return rule_set_payload_fail("payload is not valid UTF-8");

  rules::RuleSetBuilder builder(behavior, indexes, name);
  std::optional<std::string> entry_error;
  const RuleSetEntrySink feed = [&](std::string_view entry) {
    if (!strict) return builder.add_lenient(entry);
    // A sink cannot stop its reader, so entries after the first bad one still arrive and are
    // ignored here; this keeps the first error as the one reported.
    if (entry_error) return;
    if (auto r = builder.add(entry); !r) entry_error = std::move(r.error());
  };
  if (layout == PayloadLayout::Text) {
    read_text_rule_set_entries(text, feed);
  } else if (auto r = read_yaml_rule_set_entries(text, strict, feed); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Tested before the builder is finished, so a strict payload with a bad entry never yields a
  // partial set.
  if (entry_error) return rule_set_payload_fail(fmt::format("rule-set entry error: {}", *entry_error));
  auto set = finish_set(builder);
  if (!set) return rule_set_payload_fail(std::move(set.error()));
  return std::move(*set);
}

}  // namespace vesk::config
