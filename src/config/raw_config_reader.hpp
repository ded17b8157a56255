// Reading the configuration document: text or file to RawConfig, or one error.
//
// parse_raw_config runs, in order: the nesting pre-scan ("YAML document
// exceeds 128 levels of nesting"), the YAML reader (its errors pass through),
// merge-key expansion, and the record reader. The top-level tag is dropped; a
// null document reads as an empty mapping; any other non-mapping top level is
// "invalid type: <found>, expected struct RawConfig".
#pragma once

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

// utf8_fault describes the first UTF-8 fault in `bytes`: its offset and a
// text such as "invalid utf-8 sequence of 1 bytes from index 3" or
// "incomplete utf-8 byte sequence from index 0". Nothing for valid UTF-8.
struct Utf8Fault {
  std::size_t offset;
  std::string description;
};
std::optional<Utf8Fault> utf8_fault(std::string_view bytes);

}  // namespace vesk::config
