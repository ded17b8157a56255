// Reads one YAML document (libyaml events) into a Value tree.
//
// The reader applies the standard tags: "!!str" makes a scalar a string;
// "!!int", "!!float", "!!bool" and "!!null" read the
// scalar's text with the plain-scalar forms (scalar.hpp) and fail when it does
// not fit; any other "tag:yaml.org,2002:" tag is dropped (its scalar is a
// string). The non-specific tag "!" changes nothing: "! 12" is the integer
// 12, as the common YAML readers have it. Every other tag is kept on the value
// as a custom tag; a tagged plain scalar still resolves by the plain forms.
//
// Aliases are expanded into copies. Hostile input is bounded: collections may
// nest kYamlMaxDepth levels (aliases included), and the copies made for
// aliases may hold at most kYamlMaxAliasNodes nodes and kYamlMaxAliasBytes
// bytes of scalar text, checked before the copy is made.
//
// Errors (texts shown as is; "at line L column C" is 1-based):
//   libyaml's own     "<problem> at line L column C[, <context> at line L column C]"
//                     (a fault in the input encoding gives "at position N")
//   second document   "more than one YAML document at line L column C"
//   unknown alias     "unknown anchor `name` at line L column C"
//   repeated key      "duplicate entry with key "a" at line L column C"
//                     (or "with key 1", "with null key", "in YAML map")
//   too deep          "YAML document nests deeper than 256 levels at line L column C"
//   bad standard tag  "cannot read "x" as !!int at line L column C"
//   alias expansion   "YAML alias expansion exceeds 1000000 nodes"
//                     "YAML alias expansion exceeds 67108864 bytes"
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "config/yaml/value.hpp"

namespace vesk::config::yaml {

inline constexpr std::size_t kYamlMaxDepth = 256;
inline constexpr std::size_t kYamlMaxAliasNodes = 1'000'000;
inline constexpr std::size_t kYamlMaxAliasBytes = 64 * 1024 * 1024;

struct YamlError {
  std::string message;
};

// read_document parses `text` as a stream of at most one document. An empty
// stream (no document, or comments only) and an empty document are null.
// Merge keys are not applied here (see merge.hpp).
std::expected<Value, YamlError> read_document(std::string_view text);

}  // namespace vesk::config::yaml
