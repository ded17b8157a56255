/*
 * Turns base64 text into a parsed configuration through a chain of steps in which the first
 * failure ends the work and gets the option's name as a prefix.
 */
#include "config/config_string.hpp"

#include <fmt/format.h>

#include "common/bytes/base64.hpp"
#include "common/utf8.hpp"
#include "config/raw_config_reader.hpp"

namespace vesk::config {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

ConfigError fail(std::string_view what) { return ConfigError{fmt::format("--config-string: {}", what)}; }

}  // namespace

ConfigResult<RawConfig> decode_config_string(std::string_view text) {
  auto bytes = common::base64_decode_canonical(text);
  if (!bytes) return std::unexpected(fail("invalid base64: " + bytes.error().message()));
  // This views the decoded buffer without copying, so bytes must stay alive until the parse is
  // done.
  std::string_view yaml(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto fault = common::utf8_fault(yaml)) return std::unexpected(fail("invalid UTF-8: " + fault->description));
  // The mark is itself valid UTF-8 and passes the check above, whose reported offsets therefore
  // count it.
  if (yaml.starts_with(kByteOrderMark)) yaml.remove_prefix(kByteOrderMark.size());
  auto raw = parse_raw_config(yaml);
  if (!raw) return std::unexpected(fail(raw.error().message));
  return raw;
}

}  // namespace vesk::config
