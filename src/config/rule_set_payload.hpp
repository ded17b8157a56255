// Rule-set payloads: the bytes of a provider file, a download or a cache
// file, read as YAML (a "payload" list), plain text (one entry a line) or
// either ".mrs" layout, into the set of the behaviour the configuration
// declares. The magic of the bytes beats the declared format, so a file
// that was renamed or mislabelled still reads.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/context_error.hpp"
#include "rules/geo_index.hpp"
#include "rules/rule_set.hpp"

namespace vesk::config {

// RuleSetFormat: the configured "format" (one byte in the provider record).
enum class RuleSetFormat : std::uint8_t { Yaml = 0, Text = 1, Mrs = 2, NotGiven = 255 };

// fmt_rule_set_format: "yaml", "text", "mrs", or "" for NotGiven.
std::string_view fmt_rule_set_format(RuleSetFormat f) noexcept;

// choose_rule_set_format reads the raw "format" after ASCII lower-casing;
// absent gives NotGiven. Fails with "unsupported rule-set format: {}" (the
// lower-cased text).
std::expected<RuleSetFormat, std::string> choose_rule_set_format(const std::optional<std::string>& raw);

// PayloadLayout: how a payload is actually read.
enum class PayloadLayout : std::uint8_t { Mrs, Text, Yaml };

// choose_payload_layout: declared "mrs" always reads as ".mrs"; otherwise a
// payload of at least 4 bytes starting with "MRS!" or the zstd magic reads
// as ".mrs", and anything else as text ("text") or YAML ("yaml", not given).
PayloadLayout choose_payload_layout(std::span<const std::uint8_t> bytes, RuleSetFormat format) noexcept;

// An entry text handed out by the entry readers; it views the input (or the
// parsed YAML tree) and is valid only during the call.
using RuleSetEntrySink = std::function<void(std::string_view entry)>;

// read_text_rule_set_entries: lines split at "\n", trimmed of Unicode white
// space (a "\r" goes with it); empty lines and lines starting with "#" are
// dropped. `text` must be valid UTF-8.
void read_text_rule_set_entries(std::string_view text, const RuleSetEntrySink& sink);

// read_yaml_rule_set_entries: the string items of the top-level "payload"
// sequence, trimmed, empty ones dropped. Errors, in order of the checks:
// "rule-set yaml exceeds the nesting-depth limit"; "rule-set yaml parse
// error" (the parser's text as its cause); "rule-set yaml missing 'payload'
// key" (also for a document that is not a mapping); "rule-set 'payload' is
// not a sequence"; with `strict`, "rule-set 'payload' item {} is not a
// string" (index from 0), which lenient reading skips silently. The sink
// sees nothing before the document has parsed. `text` must be valid UTF-8.
std::expected<void, common::ContextError> read_yaml_rule_set_entries(std::string_view text, bool strict,
                                                                     const RuleSetEntrySink& sink);

// parse_rule_set_payload turns `bytes` into a set of `behavior`.
// - ".mrs" (see choose_payload_layout): every failure, the reader's and a
//   strict entry error alike, is "mrs parse error: {}".
// - text and YAML: bytes that are not UTF-8 fail with "payload is not valid
//   UTF-8"; the readers' errors above; the entries go to the builder of
//   `behavior`: with `strict` the first bad one fails as "rule-set entry
//   error: {}", otherwise bad ones are logged by the builder and skipped.
// An empty text payload, or an empty "payload" list, is an empty set.
// `name` is the provider's, for the set's messages. Blocking and CPU-bound:
// run it on the blocking pool.
std::expected<rules::RuleSetMatcherPtr, common::ContextError> parse_rule_set_payload(
    std::span<const std::uint8_t> bytes, rules::RuleSetBehavior behavior, RuleSetFormat format,
    const rules::GeodataIndexes& indexes, bool strict, std::string_view name = {});

}  // namespace vesk::config
