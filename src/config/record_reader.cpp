/*
 * Implements the parts of the record reader that need no template: the non-template forms, the
 * field walk, and the wording of errors. A form checks the kind of a YAML value, then returns
 * either a copy of its content or an error whose found part comes from describe_found. The walk in
 * read_fields matches mapping keys to a field table and calls back through a function pointer, so
 * one compiled copy serves all record types. Reading stops at the first error.
 */
#include "config/record_reader.hpp"

#include <charconv>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "config/yaml/scalar.hpp"

namespace vesk::config {
namespace {

// Characters that a quoted literal shows escaped: controls, format and
// private-use characters, separators other than the space, unassigned code
// points and combining marks, so that the text in a message is unambiguous.
bool needs_escape(UChar32 c) {
  // The general category decides most cases. Combining marks fall through to the default, where
  // the grapheme-extend property catches them: U+0301 would otherwise be drawn on top of the
  // character before it.
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return c != ' ';
    default:
      return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
  }
}

}  // namespace

std::string quoted_literal(std::string_view s) {
  std::string out = "\"";
  std::int32_t i = 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  auto n = static_cast<std::int32_t>(s.size());
  while (i < n) {
    std::int32_t start = i;
    UChar32 c;
    // Decodes one code point and moves i past it, so the bytes from start to i are exactly that
    // character and can be copied unchanged when no escape is needed.
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      // Not reachable for reader output (the reader requires UTF-8); shown
      // as the replacement character rather than raw bytes.
      out += "\xEF\xBF\xBD";
      continue;
    }
    // Each continue here belongs to the while loop, so a character with a short escape never
    // reaches the general test below.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (needs_escape(c))
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    else
      out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out + "\"";
}

std::string float_text(double f) {
  // The longest shortest-round-trip text in fixed notation is that of
  // -5e-324: "-0.", 323 zeros and "5".
  constexpr std::size_t kMaxFixedDoubleText = 400;
  if (std::isnan(f)) return "NaN";
  // Infinity and NaN must leave before the decimal point is added, or infinity would come out as
  // "inf.0".
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  char buf[kMaxFixedDoubleText];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  std::string s(buf, ec == std::errc() ? end : buf);
  // Fixed notation leaves out the point for whole numbers: 5.0 gives "5" and becomes "5.0", while
  // 0.5 already has one. This keeps floats distinguishable from integers in messages.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

namespace {

// Returns an empty view for null, sequences and mappings. Their descriptions carry no content, so
// describe_found uses the ordinary text for them even in a sensitive field.
std::string_view hidden_kind(yaml::Kind k) {
  switch (k) {
    case yaml::Kind::Bool: return "boolean";
    case yaml::Kind::Int: return "integer";
    case yaml::Kind::Float: return "floating point";
    case yaml::Kind::String: return "string";
    default: return {};
  }
}

}  // namespace

std::string describe_found(const yaml::Value& v, ReadOptions options, bool see_tags) {
  // Tested before the sensitive case; the word "enum" reveals nothing of the value.
  if (see_tags && v.has_tag()) return "enum";
  if (options.sensitive) {
    std::string_view kind = hidden_kind(v.kind());
    if (!kind.empty()) return fmt::format("{} (value hidden)", kind);
  }
  switch (v.kind()) {
    case yaml::Kind::Null: return "unit value";
    case yaml::Kind::Bool: return fmt::format("boolean `{}`", v.as_bool());
    case yaml::Kind::Int: return fmt::format("integer `{}`", yaml::format_int(v.as_int()));
    case yaml::Kind::Float: return fmt::format("floating point `{}`", float_text(v.as_float()));
    case yaml::Kind::String: return "string " + quoted_literal(v.as_string());
    case yaml::Kind::Sequence: return "sequence";
    case yaml::Kind::Mapping: return "map";
  }
  return "unknown";
}

ConfigError invalid_type(const yaml::Value& found, std::string_view expected, ReadOptions options,
                         bool see_tags) {
  return ConfigError{
      fmt::format("invalid type: {}, expected {}", describe_found(found, options, see_tags), expected)};
}

ConfigError invalid_value(const yaml::Value& found, std::string_view expected, ReadOptions options) {
  return ConfigError{fmt::format("invalid value: {}, expected {}", describe_found(found, options), expected)};
}

ConfigResult<std::string> StringForm::read(const yaml::Value& v, ReadOptions o) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, kExpected, o));
  return v.as_string();
}

ConfigResult<CompactLines> CompactLinesForm::read(const yaml::Value& v, ReadOptions o) {
  if (!v.is_sequence()) return std::unexpected(invalid_type(v, kExpected, o));
  std::size_t bytes = 0;
  // The first pass checks every item and adds up the sizes, so the second can append without a
  // failure path. For ["ab", "cde"] the reservation is 2 lines and 5 bytes.
  for (const yaml::Value& item : v.items()) {
    if (!item.is_string()) return std::unexpected(invalid_type(item, StringForm::kExpected, o));
    bytes += item.as_string().size();
  }
  CompactLines out;
  out.reserve(v.items().size(), bytes);
  for (const yaml::Value& item : v.items()) out.push_back(item.as_string());
  return out;
}

ConfigResult<bool> BoolForm::read(const yaml::Value& v, ReadOptions o) {
  if (!v.is_bool()) return std::unexpected(invalid_type(v, kExpected, o));
  return v.as_bool();
}

ConfigResult<yaml::Int> read_integer(const yaml::Value& v, yaml::Int lo, yaml::Int hi,
                                     std::string_view expected, ReadOptions o) {
  if (!v.is_int()) return std::unexpected(invalid_type(v, expected, o));
  yaml::Int i = v.as_int();
  // Both bounds are inclusive, and the comparison is made in yaml::Int before IntegerForm narrows
  // the result. For u16, 65535 passes and 70000 fails as an invalid value, since its kind is right
  // and only its size is wrong.
  if (i < lo || i > hi) return std::unexpected(invalid_value(v, expected, o));
  return i;
}

ConfigResult<std::string> read_map_key(const yaml::Value& key) {
  if (!key.is_string()) return std::unexpected(invalid_type(key, StringForm::kExpected));
  return key.as_string();
}

ConfigError duplicate_map_key(std::string_view key) {
  return ConfigError{fmt::format("duplicate entry with key {}", quoted_literal(key))};
}

ConfigResult<yaml::Value> AnyMapForm::read(const yaml::Value& v, ReadOptions) {
  if (v.is_null()) return yaml::Value::mapping();
  if (!v.is_mapping()) return std::unexpected(invalid_type(v, kExpected));
  std::vector<yaml::MapEntry> entries;
  entries.reserve(v.entries().size());
  // Holds views into the keys of `v`, which stays unchanged during the loop, so no key is copied
  // just to find duplicates.
  std::unordered_set<std::string_view> seen;
  for (const yaml::MapEntry& e : v.entries()) {
    if (!e.key.is_string()) return std::unexpected(invalid_type(e.key, StringForm::kExpected));
    if (!seen.insert(e.key.as_string()).second) return std::unexpected(duplicate_map_key(e.key.as_string()));
    // Works on a copy, so clearing the key's tag leaves the input tree alone. The value keeps its
    // tags.
    yaml::MapEntry out{e.key, e.value};
    out.key.clear_tag();
    entries.push_back(std::move(out));
  }
  yaml::Value m = yaml::Value::mapping(std::move(entries));
  // The mapping is built anew, so the mark of the source has to be carried over by hand.
  m.set_mark(v.mark());
  return m;
}

std::vector<std::string> StringOrStrings::strings() const {
  if (const auto* one = std::get_if<std::string>(&value)) return {*one};
  return std::get<std::vector<std::string>>(value);
}

ConfigResult<StringOrStrings> read_string_or_strings(const yaml::Value& v, std::string_view form_name,
                                                     ReadOptions) {
  // Comes before the shape tests, so a tagged string is refused here instead of being read as a
  // plain one.
  if (v.has_tag_anywhere()) return std::unexpected(ConfigError{std::string(kEnumInputText)});
  if (v.is_string()) return StringOrStrings{v.as_string()};
  if (v.is_sequence()) {
    std::vector<std::string> list;
    list.reserve(v.items().size());
    for (const yaml::Value& item : v.items()) {
      // Stopping early leaves the list shorter than the sequence, which the size comparison below
      // detects: ["a", 5, "b"] gives 1 against 3 and ends in the no-match error. An empty sequence
      // compares 0 with 0 and is accepted as an empty list.
      if (!item.is_string()) break;
      list.push_back(item.as_string());
    }
    if (list.size() == v.items().size()) return StringOrStrings{std::move(list)};
  }
  return std::unexpected(
      ConfigError{fmt::format("data did not match any variant of untagged enum {}", form_name)});
}

namespace detail {

ConfigResult<void> read_fields(const yaml::Value& v, std::string_view name,
                               std::span<const FieldInfo> fields,
                               ConfigResult<void> (*read_field)(void* ctx, std::size_t index,
                                                                const yaml::Value& value,
                                                                ReadOptions o),
                               void* ctx) {
  static const yaml::Value kEmpty = yaml::Value::mapping();
  // Null takes the same path as an empty mapping, so it succeeds when no field is required and
  // otherwise reports the first missing one.
  const yaml::Value& m = v.is_null() ? kEmpty : v;
  if (!m.is_mapping()) return std::unexpected(invalid_type(m, fmt::format("struct {}", name)));
  std::vector<bool> seen(fields.size(), false);
  for (const yaml::MapEntry& e : m.entries()) {
    if (!e.key.is_string()) return std::unexpected(invalid_type(e.key, "field identifier"));
    const std::string& key = e.key.as_string();
    // A linear search over the table; an index equal to the table size means the key is unknown.
    // Such keys are skipped before the duplicate test, so repeating one is no error.
    std::size_t index = 0;
    while (index < fields.size() && fields[index].key != key) ++index;
    if (index == fields.size()) continue;
    // Checked before the value is read, so a repeated key is reported as a duplicate even if its
    // second value is also malformed.
    if (seen[index]) return std::unexpected(ConfigError{fmt::format("duplicate field `{}`", key)});
    seen[index] = true;
    // The index must mean the same field in the callback's own table; read_record ensures this by
    // building `fields` from its specs in order.
    if (auto r = read_field(ctx, index, e.value, ReadOptions{fields[index].sensitive}); !r) return r;
  }
  // A key present with a null value counts as seen, so a required field set to null fails or
  // passes in its form and is not called missing.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !seen[i])
      return std::unexpected(ConfigError{fmt::format("missing field `{}`", fields[i].key)});
  return {};
}

}  // namespace detail
}  // namespace vesk::config
