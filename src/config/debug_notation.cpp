/*
 * Renders YAML values as text that names their kinds, such as Sequence [Bool(true), Null], by
 * recursion through write. Values in a mapping pass through write_value, which prints only a kind
 * when is_secret_key accepts the key, at whatever depth the mapping sits. debug_map_notation
 * differs at the top level alone, where untagged string keys appear as plain quoted literals.
 */
#include "config/debug_notation.hpp"

#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "config/yaml/scalar.hpp"
#include "config/outbound/yaml_read.hpp"
#include "config/record_reader.hpp"

namespace vesk::config {
namespace {

std::string_view kind_word(yaml::Kind k) {
  switch (k) {
    case yaml::Kind::Null: return "Null";
    case yaml::Kind::Bool: return "Bool";
    case yaml::Kind::Int:
    case yaml::Kind::Float: return "Number";
    case yaml::Kind::String: return "String";
    case yaml::Kind::Sequence: return "Sequence";
    case yaml::Kind::Mapping: return "Mapping";
  }
  return "?";
}

bool is_secret_entry(const yaml::MapEntry& e) { return e.key.is_string() && is_secret_key(e.key.as_string()); }

// The value under a credential key: nothing of it but its kind.
std::string hidden(const yaml::Value& v) {
  // Neither the tag's name nor the kind beneath it is shown. A null has no content to hide, so it
  // is printed as usual.
  if (v.has_tag()) return "TaggedValue(value hidden)";
  if (v.is_null()) return "Null";
  return fmt::format("{}(value hidden)", kind_word(v.kind()));
}

std::string float_notation(double f) {
  if (std::isnan(f)) return "Number(.nan)";
  if (std::isinf(f)) return f < 0 ? "Number(-.inf)" : "Number(.inf)";
  return fmt::format("Number({})", float_text(f));
}

// Declared ahead because write and write_value call each other.
void write(std::string& out, const yaml::Value& v, bool see_tag);

void write_value(std::string& out, const yaml::MapEntry& e) {
  // A sequence or mapping under such a key is hidden whole, as the recursion never enters it.
  if (is_secret_entry(e))
    out += hidden(e.value);
  else
    write(out, e.value, /*see_tag=*/true);
}

void write(std::string& out, const yaml::Value& v, bool see_tag) {
  if (see_tag && v.has_tag()) {
    out += fmt::format("TaggedValue {{ tag: {}, value: ", v.tag());
    // The same value is written again, so see_tag must be false or this branch would recurse
    // without end. Children are written with see_tag true and keep their own tags.
    write(out, v, /*see_tag=*/false);
    out += " }";
    return;
  }
  switch (v.kind()) {
    case yaml::Kind::Null: out += "Null"; return;
    case yaml::Kind::Bool: out += fmt::format("Bool({})", v.as_bool()); return;
    case yaml::Kind::Int: out += fmt::format("Number({})", yaml::format_int(v.as_int())); return;
    case yaml::Kind::Float: out += float_notation(v.as_float()); return;
    case yaml::Kind::String: out += fmt::format("String({})", quoted_literal(v.as_string())); return;
    case yaml::Kind::Sequence: {
      out += "Sequence [";
      for (std::size_t i = 0; i < v.items().size(); ++i) {
        if (i) out += ", ";
        write(out, v.items()[i], /*see_tag=*/true);
      }
      out += "]";
      return;
    }
    case yaml::Kind::Mapping: {
      out += "Mapping {";
      for (std::size_t i = 0; i < v.entries().size(); ++i) {
        if (i) out += ", ";
        // The key is printed in full even when its value will be hidden.
        write(out, v.entries()[i].key, /*see_tag=*/true);
        out += ": ";
        write_value(out, v.entries()[i]);
      }
      out += "}";
      return;
    }
  }
}

}  // namespace

std::string debug_notation(const yaml::Value& v) {
  std::string out;
  write(out, v, /*see_tag=*/true);
  return out;
}

std::string debug_map_notation(const yaml::Value& mapping) {
  // The short form has no place for the mapping's own tag, so a tagged mapping takes the full
  // notation, as does a value of another kind.
  if (!mapping.is_mapping() || mapping.has_tag()) return debug_notation(mapping);
  std::string out = "{";
  for (std::size_t i = 0; i < mapping.entries().size(); ++i) {
    const yaml::MapEntry& e = mapping.entries()[i];
    if (i) out += ", ";
    // A tagged string key goes through write instead, since a bare literal would drop its tag.
    if (e.key.is_string() && !e.key.has_tag())
      out += quoted_literal(e.key.as_string());
    else
      write(out, e.key, /*see_tag=*/true);
    out += ": ";
    write_value(out, e);
  }
  return out + "}";
}

}  // namespace vesk::config
