// Rule-set payloads from the fuzzer: the format choice, the text and YAML
// entry readers and the whole payload parse. The first byte picks the
// declared format, the behaviour and strictness; the rest is the payload.
// Checks: no crash; text entries come out trimmed, one line each, never
// blank or a comment; lenient text reading of UTF-8 never fails; strict YAML
// reading feeds nothing when it fails.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "common/unicode_text.hpp"
#include "common/utf8.hpp"
#include "config/rule_set_payload.hpp"

using namespace vesk;
using namespace vesk::config;

namespace {

constexpr RuleSetFormat kFormats[] = {RuleSetFormat::Yaml, RuleSetFormat::Text, RuleSetFormat::Mrs,
                                      RuleSetFormat::NotGiven};

void check_text_entry(std::string_view e) {
  if (e.empty() || e.starts_with('#') || e.find('\n') != std::string_view::npos ||
      common::trim_white_space(e).size() != e.size())
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const RuleSetFormat format = kFormats[data[0] & 3];
  const auto behavior = static_cast<rules::RuleSetBehavior>((data[0] >> 2) % 3);
  const bool strict = (data[0] & 0x80) != 0;
  const std::span<const std::uint8_t> payload(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());

  const PayloadLayout layout = choose_payload_layout(payload, format);
  if (format == RuleSetFormat::Mrs && layout != PayloadLayout::Mrs) std::abort();

  if (common::is_valid_utf8(text)) {
    read_text_rule_set_entries(text, check_text_entry);
    bool fed = false;
    auto yaml = read_yaml_rule_set_entries(text, /*strict=*/true, [&](std::string_view e) {
      fed = true;
      if (e.empty()) std::abort();
    });
    if (!yaml && fed) std::abort();
  }

  const rules::GeodataIndexes indexes;
  auto set = parse_rule_set_payload(payload, behavior, format, indexes, strict);
  if (!set && layout == PayloadLayout::Text && !strict && common::is_valid_utf8(text)) std::abort();
  if (set) {
    common::Metadata m;
    m.host = "a.example.com";
    (void)(*set)->matches(m);
    (void)(*set)->rule_count();
  }
  return 0;
}
