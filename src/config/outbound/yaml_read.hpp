// The reading rules of proxy entries. An entry stays an untyped YAML mapping
// and each type reads the keys it knows, one by one, with these rules:
//   text      a YAML string only (numbers and booleans are not converted)
//   integer   a non-negative YAML integer that fits 64 bits only
//   flag      a YAML boolean only; anything else, the text "true" included,
//             reads as false
//   mapping, list
//             a YAML mapping or sequence only
// Whatever does not fit reads as absent. A tagged value reads as the value
// under the tag. Keys match string keys only, exactly (case-sensitive); keys
// nobody reads are ignored silently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/yaml/value.hpp"

namespace vesk::config {

namespace yaml = config::yaml;

// entry_value: the value under `key`, or nullptr when `map` is not a mapping
// or has no such string key. Borrowed from `map`.
const yaml::Value* entry_value(const yaml::Value& map, std::string_view key);

std::optional<std::string> read_text(const yaml::Value& map, std::string_view key);
std::optional<std::uint64_t> read_uint(const yaml::Value& map, std::string_view key);
bool read_flag(const yaml::Value& map, std::string_view key);
// read_mapping, read_list: borrowed from `map`; nullptr when absent or of
// another kind.
const yaml::Value* read_mapping(const yaml::Value& map, std::string_view key);
const yaml::Value* read_list(const yaml::Value& map, std::string_view key);

// as_uint: the value as a non-negative integer that fits 64 bits.
std::optional<std::uint64_t> as_uint(const yaml::Value& v);

// is_secret_key: the key holds a credential (password, uuid, psk, tokens,
// private keys and their variants), whose value never appears in a message.
bool is_secret_key(std::string_view key);

// render_got: the one rendering of a found value in "..., got {}" texts:
// string "x", integer `5`, boolean `true`, unit value, sequence, map. Under a
// secret key only the kind is named ("string (value hidden)").
std::string render_got(std::string_view key, const yaml::Value& v);

}  // namespace vesk::config
