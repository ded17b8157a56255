/*
 * Rewrites a YAML tree so that "<<" entries give way to the entries of the mappings they hold.
 * expand walks the tree depth first; in a mapping with merge keys it separates own entries from
 * merge values, then has merge_into append the entries whose keys are new. The first error stops
 * the walk.
 */
#include "config/yaml/merge.hpp"

#include <unordered_set>

namespace vesk::config::yaml {
namespace {

std::unexpected<YamlError> merge_fail(const char* message) { return std::unexpected(YamlError{message}); }

// Appends the entries of `from` whose keys `into` lacks; `keys` indexes the
// keys `into` holds so far.
template <class KeySet>
void merge_into(std::vector<MapEntry>& into, KeySet& keys, std::vector<MapEntry>&& from) {
  // The entry is appended before the lookup because the set stores indexes and hashes through the
  // vector. With own key a and incoming a, b: a lands at 1, equals index 0 and is popped; b then
  // takes 1 and stays.
  for (MapEntry& e : from) {
    into.push_back(std::move(e));
    if (!keys.insert(into.size() - 1).second) into.pop_back();
  }
}

std::expected<void, YamlError> expand(Value& v) {
  for (Value& item : v.items())
    if (auto r = expand(item); !r) return r;
  if (!v.is_mapping()) return {};
  std::vector<MapEntry>& entries = v.entries();
  // Children first: a merged mapping brings its own merges already applied.
  for (MapEntry& e : entries)
    if (auto r = expand(e.value); !r) return r;

  bool has_merge = false;
  for (const MapEntry& e : entries) has_merge = has_merge || is_merge_key(e.key);
  if (!has_merge) return {};

  std::vector<Value> merges;
  std::vector<MapEntry> own;
  own.reserve(entries.size());
  // These moves empty the mapping until own is put back at the end, which is why an error in
  // between leaves it in an unspecified state.
  for (MapEntry& e : entries) {
    if (is_merge_key(e.key))
      merges.push_back(std::move(e.value));
    else
      own.push_back(std::move(e));
  }

  // Indexes stay valid when own reallocates as it grows, which pointers to its keys would not.
  auto hash = [&own](std::size_t i) { return hash_value(own[i].key); };
  auto eq = [&own](std::size_t a, std::size_t b) { return own[a].key == own[b].key; };
  std::unordered_set<std::size_t, decltype(hash), decltype(eq)> keys(own.size() * 2, hash, eq);
  for (std::size_t i = 0; i < own.size(); ++i) keys.insert(i);

  for (Value& m : merges) {
    if (m.has_tag()) return merge_fail("unexpected tagged value in merge");
    if (m.is_mapping()) {
      merge_into(own, keys, std::move(m.entries()));
    } else if (m.is_sequence()) {
      for (Value& element : m.items()) {
        if (element.has_tag()) return merge_fail("unexpected tagged value in merge");
        if (element.is_sequence()) return merge_fail("expected a mapping for merging, but found sequence");
        if (!element.is_mapping()) return merge_fail("expected a mapping for merging, but found scalar");
        merge_into(own, keys, std::move(element.entries()));
      }
    } else {
      return merge_fail("expected a mapping or list of mappings for merging, but found scalar");
    }
  }
  entries = std::move(own);
  return {};
}

}  // namespace

bool is_merge_key(const Value& key) {
  return key.is_string() && key.style() == ScalarStyle::Plain && !key.has_tag() && key.as_string() == "<<";
}

std::expected<void, YamlError> expand_merge_keys(Value& root) { return expand(root); }

}  // namespace vesk::config::yaml
