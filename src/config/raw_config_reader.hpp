// Reading the configuration document: text or file to RawConfig, or one error.
//
// parse_raw_config runs, in order: the nesting pre-scan ("YAML document
// exceeds 128 levels of nesting"), the YAML reader (its errors pass through),
// merge-key expansion, and the record reader. The top-level tag is dropped; a
// null document reads as an empty mapping; any other non-mapping top level is
// "invalid type: <found>, expected struct RawConfig".
#pragma once

#include "common/utf8.hpp"

#include <filesystem>
#include <string_view>

#include "config/config_error.hpp"
#include "config/raw_config.hpp"

namespace vesk::config {

ConfigResult<RawConfig> parse_raw_config(std::string_view text);

// read_raw_config_file is the blocking body of load_raw_config_file (see
// load_raw_config_file.hpp): reads the whole file, drops a leading UTF-8
// byte-order mark (EF BB BF; nothing else), requires UTF-8 and parses.
//   "failed to read config file {path}: {os error text}"
//   "config file {path} is not valid UTF-8 at byte {offset}: {fault}. Re-save
//    the file with UTF-8 encoding."  (offset counted after a dropped mark)
ConfigResult<RawConfig> read_raw_config_file(const std::filesystem::path& path);

// utf8_fault: see common/utf8.hpp.
using common::Utf8Fault;
using common::utf8_fault;

}  // namespace vesk::config
