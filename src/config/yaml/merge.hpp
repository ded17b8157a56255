// Merge keys: in every mapping, an entry whose key is the plain scalar "<<"
// and whose value is a mapping or a sequence of mappings is removed, and the
// entries of the merged mapping(s) are appended for every key the mapping does
// not already hold. Explicit keys win; among several merged mappings the
// earlier one wins. Merged mappings have their own merge keys applied first,
// so chains of merges resolve fully. A quoted "<<" is an ordinary key.
//
// Errors (texts shown as is):
//   "expected a mapping or list of mappings for merging, but found scalar"
//   "expected a mapping for merging, but found scalar"     (a list element)
//   "expected a mapping for merging, but found sequence"   (a list element)
//   "unexpected tagged value in merge"
#pragma once

#include <expected>

#include "config/yaml/reader.hpp"
#include "config/yaml/value.hpp"

namespace vesk::config::yaml {

// expand_merge_keys rewrites `root` in place. On error `root` is left in an
// unspecified but valid state.
std::expected<void, YamlError> expand_merge_keys(Value& root);

// is_merge_key: the key of a merge entry (a plain, untagged "<<").
bool is_merge_key(const Value& key);

}  // namespace vesk::config::yaml
