/*
 * Builds YAML value nodes, then searches, compares and hashes them as trees. A factory starts from
 * a null node and sets the kind together with its payload, and later code picks the payload to
 * read by that kind. Mapping equality buckets entries by hash_value and confirms candidates with
 * operator==, so values that compare equal must hash equal, and a change to one function needs the
 * matching change in the other.
 */
#include "config/yaml/value.hpp"

#include <cassert>
#include <cmath>
#include <cstring>
#include <functional>
#include <unordered_map>

namespace vesk::config::yaml {

Value Value::null() { return Value(); }

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

Value Value::integer(Int i) {
  Value v;
  v.kind_ = Kind::Int;
  v.int_ = i;
  return v;
}

Value Value::floating(double f) {
  Value v;
  v.kind_ = Kind::Float;
  v.float_ = f;
  return v;
}

Value Value::string(std::string s, ScalarStyle style) {
  Value v;
  v.kind_ = Kind::String;
  v.style_ = style;
  v.text_ = std::move(s);
  return v;
}

Value Value::sequence(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Sequence;
  v.items_ = std::move(items);
  return v;
}

Value Value::mapping(std::vector<MapEntry> entries) {
  Value v;
  v.kind_ = Kind::Mapping;
  v.entries_ = std::move(entries);
  return v;
}

// The check is an assert, which disappears under NDEBUG, so the kind has to be tested before the
// call: bool_, int_ and float_ share one union.
bool Value::as_bool() const {
  assert(kind_ == Kind::Bool);
  return bool_;
}

Int Value::as_int() const {
  assert(kind_ == Kind::Int);
  return int_;
}

double Value::as_float() const {
  assert(kind_ == Kind::Float);
  return float_;
}

const std::string& Value::as_string() const {
  assert(kind_ == Kind::String);
  return text_;
}

bool Value::has_tag_anywhere() const {
  if (has_tag()) return true;
  for (const Value& item : items_)
    if (item.has_tag_anywhere()) return true;
  for (const MapEntry& e : entries_)
    if (e.key.has_tag_anywhere() || e.value.has_tag_anywhere()) return true;
  return false;
}

// Other scalars may carry source text too, hence the string test: an integer key written 1 must
// not match find("1"). The result points into entries_, so changing the entries can invalidate it.
const Value* Value::find(std::string_view key) const {
  for (const MapEntry& e : entries_)
    if (e.key.is_string() && e.key.text_ == key) return &e.value;
  return nullptr;
}

namespace {

// Mapping entries equal as multisets: the order of entries carries no meaning.
bool same_entries(const std::vector<MapEntry>& a, const std::vector<MapEntry>& b) {
  if (a.size() != b.size()) return false;
  // Usually both were read from the same text: skip the common ordered prefix.
  std::size_t start = 0;
  while (start < a.size() && a[start] == b[start]) ++start;
  if (start == a.size()) return true;
  std::unordered_multimap<std::size_t, std::size_t> by_key_hash;
  for (std::size_t j = start; j < b.size(); ++j) by_key_hash.emplace(hash_value(b[j].key), j);
  for (std::size_t i = start; i < a.size(); ++i) {
    auto [first, last] = by_key_hash.equal_range(hash_value(a[i].key));
    auto match = first;
    // Equal hashes may be collisions, and a key may repeat with another value, so both halves are
    // compared. For {a: 1, a: 2} against {a: 2, a: 1}, the entry a: 1 passes over a: 2 and pairs
    // with the second candidate.
    while (match != last && !(b[match->second].key == a[i].key && b[match->second].value == a[i].value))
      ++match;
    if (match == last) return false;
    // A paired entry leaves the table so that it cannot serve twice: {x: 1, x: 1} against {y: 2,
    // x: 1} fails on the second x: 1.
    by_key_hash.erase(match);
  }
  return true;
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_ || a.tag_ != b.tag_) return false;
  switch (a.kind_) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.bool_ == b.bool_;
    case Kind::Int:
      return a.int_ == b.int_;
    case Kind::Float:
      return a.float_ == b.float_ || (std::isnan(a.float_) && std::isnan(b.float_));
    case Kind::String:
      return a.text_ == b.text_;
    case Kind::Sequence:
      return a.items_ == b.items_;
    case Kind::Mapping:
      return same_entries(a.entries_, b.entries_);
  }
  return false;
}

std::size_t hash_value(const Value& v) {
  auto mix = [](std::size_t seed, std::size_t h) {
    return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  };
  std::size_t h = std::hash<std::string>()(v.tag());
  h = mix(h, static_cast<std::size_t>(v.kind()));
  switch (v.kind()) {
    case Kind::Null:
      break;
    case Kind::Bool:
      h = mix(h, v.as_bool());
      break;
    case Kind::Int: {
      Int i = v.as_int();
      h = mix(h, static_cast<std::size_t>(static_cast<std::uint64_t>(i)));
      // The high half is mixed in as well; without it 0 and 2^64, whose low halves are both 0,
      // would collide.
      h = mix(h, static_cast<std::size_t>(static_cast<std::uint64_t>(i >> 64)));
      break;
    }
    case Kind::Float: {
      double f = v.as_float();
      // NaNs compare equal whatever their bit patterns, so the bits must stay out of the hash.
      if (std::isnan(f)) break;
      if (f == 0) f = 0;  // -0.0 equals 0.0
      std::uint64_t bits;
      std::memcpy(&bits, &f, sizeof bits);
      h = mix(h, bits);
      break;
    }
    case Kind::String:
      h = mix(h, std::hash<std::string>()(v.as_string()));
      break;
    case Kind::Sequence:
      for (const Value& item : v.items()) h = mix(h, hash_value(item));
      break;
    case Kind::Mapping: {
      // A sum of the entries' hashes, so that the order does not count.
      std::size_t entries = 0;
      // Mixing key with value before adding ties the pair together, so {a: 1, b: 2} and {a: 2, b:
      // 1} get different sums in general. With XOR in place of the sum, two identical entries
      // would cancel out.
      for (const MapEntry& e : v.entries()) entries += mix(hash_value(e.key), hash_value(e.value));
      h = mix(h, entries);
      break;
    }
  }
  return h;
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Int: return "integer";
    case Kind::Float: return "float";
    case Kind::String: return "string";
    case Kind::Sequence: return "sequence";
    case Kind::Mapping: return "mapping";
  }
  return "unknown";
}

}  // namespace vesk::config::yaml
