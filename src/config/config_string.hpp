// The configuration given inline on the command line (--config-string) as
// base64 text.
#pragma once

#include <string_view>

#include "config/config_error.hpp"
#include "config/raw_config.hpp"

namespace vesk::config {

// decode_config_string decodes `text` as canonical standard base64 (see
// base64_decode_canonical: no whitespace, canonical padding, no trailing
// bits), requires UTF-8, drops one leading byte-order mark and parses the
// rest with parse_raw_config. Errors, first failure wins:
//   "--config-string: invalid base64: {decoder message}"
//   "--config-string: invalid UTF-8: {decoder message}"
//   "--config-string: {parser message}"
ConfigResult<RawConfig> decode_config_string(std::string_view text);

}  // namespace vesk::config
