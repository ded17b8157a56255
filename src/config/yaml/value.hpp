// The generic YAML value tree: what the document reader builds and what the
// record readers, the any-value fields and the writer work on.
//
// A Value is null, a boolean, an integer, a float, a string, a sequence or a
// mapping, optionally carrying a custom tag (any tag other than the standard
// "tag:yaml.org,2002:" ones and the non-specific "!", which the reader applies
// and drops). Scalars keep their source text and style, mappings keep the
// order of their entries, and every node remembers where it started.
//
// Equality and hashing are by meaning: kind, value, tag and children; the
// style, the source text of non-string scalars and the position are ignored,
// so 0x10 equals 16 and "a" equals 'a'. Two NaN floats are equal. Mappings
// are equal when they hold the same entries in any order ({a: 1, b: 2}
// equals {b: 2, a: 1}); sequences compare in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::config::yaml {

// Integers hold any value of the signed 128-bit range, which covers both the
// u64 and the i64 range that the record forms check against.
using Int = __int128;

enum class Kind : std::uint8_t { Null, Bool, Int, Float, String, Sequence, Mapping };

enum class ScalarStyle : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

// Mark is a 1-based line and column (columns count characters); 0/0 means the
// node was not read from text.
struct Mark {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool operator==(const Mark&) const = default;
};

struct MapEntry;

class Value {
 public:
  // A null value.
  Value() = default;

  static Value null();
  static Value boolean(bool b);
  static Value integer(Int i);
  static Value floating(double f);
  // A string scalar; `style` is how it was (or should be) written.
  static Value string(std::string s, ScalarStyle style = ScalarStyle::Plain);
  static Value sequence(std::vector<Value> items = {});
  static Value mapping(std::vector<MapEntry> entries = {});

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::Null; }
  bool is_bool() const noexcept { return kind_ == Kind::Bool; }
  bool is_int() const noexcept { return kind_ == Kind::Int; }
  bool is_float() const noexcept { return kind_ == Kind::Float; }
  bool is_string() const noexcept { return kind_ == Kind::String; }
  bool is_sequence() const noexcept { return kind_ == Kind::Sequence; }
  bool is_mapping() const noexcept { return kind_ == Kind::Mapping; }
  bool is_scalar() const noexcept { return kind_ != Kind::Sequence && kind_ != Kind::Mapping; }

  // Accessors; calling one on a value of another kind is a programming error.
  bool as_bool() const;
  Int as_int() const;
  double as_float() const;
  const std::string& as_string() const;

  // text is a scalar's source text as written (after quote processing); for
  // strings it is the string itself. Empty for collections and built values
  // other than strings.
  const std::string& text() const noexcept { return text_; }
  void set_text(std::string text) { text_ = std::move(text); }
  ScalarStyle style() const noexcept { return style_; }
  void set_style(ScalarStyle style) noexcept { style_ = style; }

  // The custom tag, as the reader resolved it ("!foo", or a full URI such as
  // "tag:example.com,2000:app"); empty when the value carries none.
  const std::string& tag() const noexcept { return tag_; }
  bool has_tag() const noexcept { return !tag_.empty(); }
  void set_tag(std::string tag) { tag_ = std::move(tag); }
  void clear_tag() noexcept { tag_.clear(); }
  // has_tag_anywhere: this value or any value nested in it carries a tag.
  bool has_tag_anywhere() const;

  Mark mark() const noexcept { return mark_; }
  void set_mark(Mark mark) noexcept { mark_ = mark; }

  // Sequence elements; empty for other kinds.
  const std::vector<Value>& items() const noexcept { return items_; }
  std::vector<Value>& items() noexcept { return items_; }
  // Mapping entries in document order; empty for other kinds.
  const std::vector<MapEntry>& entries() const noexcept { return entries_; }
  std::vector<MapEntry>& entries() noexcept { return entries_; }

  // find returns the value of the first entry whose key is the string `key`
  // (tags on keys are ignored), or nullptr. Linear in the mapping's size.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::Null;
  ScalarStyle style_ = ScalarStyle::Plain;
  Mark mark_;
  union {
    bool bool_;
    Int int_;
    double float_ = 0;
  };
  std::string text_;
  std::string tag_;
  std::vector<Value> items_;
  std::vector<MapEntry> entries_;
};

struct MapEntry {
  Value key;
  Value value;
  friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

// hash_value is consistent with operator==.
std::size_t hash_value(const Value& v);

struct ValueHash {
  std::size_t operator()(const Value& v) const { return hash_value(v); }
};

// kind_name: "null", "boolean", "integer", "float", "string", "sequence" or
// "mapping".
std::string_view kind_name(Kind kind);

}  // namespace vesk::config::yaml
