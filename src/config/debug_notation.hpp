// The debug notation of YAML values in error texts ("got {}", the
// strict-mode texts that show a whole entry): a value's kind and content, as
// in Null, Bool(true), Number(5), String("x"), Sequence [..],
// Mapping {String("k"): ..}, TaggedValue { tag: !t, value: .. }.
//
// Entries arrive from configuration files and downloaded documents and their
// texts reach logs and API answers, so the value under a credential key
// (is_secret_key: password, uuid, psk and the like), at any depth, shows its
// kind only: String(value hidden), Sequence(value hidden).
#pragma once

#include <string>

#include "config/yaml/value.hpp"

namespace vesk::config {

namespace yaml = config::yaml;

std::string debug_notation(const yaml::Value& v);

// debug_map_notation: the entries of `mapping` as a map of string keys:
// {"name": String("a"), "port": Number(1)}; values as above. Keys that are
// not strings are shown in the value notation. Any other kind of value is
// written as by debug_notation.
std::string debug_map_notation(const yaml::Value& mapping);

}  // namespace vesk::config
