// The typed record reader: turns YAML value trees into raw records by one set
// of rules, so that no record checks shapes by hand.
//
// A record type R is described once by a RecordSchema<R> specialisation: its
// name (shown as "struct R") and its fields in table order, each a key, a
// member and a form. Reading a mapping walks its entries in order: a key must
// be a string ("field identifier" otherwise); unknown keys are skipped with
// their values, silently; a key read twice fails with "duplicate field `k`";
// after the walk the first missing required field (in table order) fails with
// "missing field `k`".
//
// Field kinds, chosen by the member's type:
//   std::optional<T>   absent or null: nullopt; otherwise read by T's form.
//   bool               absent: false; null fails (a boolean with default).
//   std::vector<T>, RawMap<T>
//                      absent or null: empty (a list or map with default).
// A null that carries a custom tag is not absent for a form that sees tags
// (kSeesTags): the form reads it, as it reads any tagged value.
//   anything else      required; read by its form.
//
// Forms describe what they expect in errors. Their failures:
//   "invalid type: <found>, expected <what>"
//   "invalid value: <found>, expected <what>"   (an integer outside its type)
// with <found> one of: unit value, boolean `true`, integer `5`, floating
// point `1.0` (always with a decimal point, never an exponent), string "..."
// (escaped), sequence, map. A sensitive field names only the kind:
// "integer (value hidden)". A custom tag is ignored by every form except the
// any-value form (which keeps it), the either forms (which refuse it) and
// the value forms of field_forms.hpp (which report it as "enum").
//
// Maps (RawMap) keep the file's order and compare equal in any order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "config/compact_lines.hpp"
#include "config/insertion_ordered_map.hpp"
#include "config/yaml/value.hpp"
#include "config/config_error.hpp"

namespace vesk::config {

namespace yaml = config::yaml;

// The map of the raw records: string keys in file order.
template <class T>
using RawMap = InsertionOrderedMap<T>;

struct ReadOptions {
  // The value is a secret: errors name its kind but not its text.
  bool sensitive = false;
};

// quoted_literal: the text in double quotes with quotes, backslashes and
// invisible characters escaped ("\n", "\t", "\r", "\0", "\u{7f}").
std::string quoted_literal(std::string_view s);
// float_text: a float with a decimal point and no exponent, the shortest
// digits that read back as the same number ("1.0", "0.00001"); "NaN", "inf".
std::string float_text(double f);

// describe_found renders a value for "invalid type"/"invalid value" messages.
// With `see_tags`, a value carrying a custom tag is "enum".
std::string describe_found(const yaml::Value& v, ReadOptions options = {}, bool see_tags = false);

ConfigError invalid_type(const yaml::Value& found, std::string_view expected,
                         ReadOptions options = {}, bool see_tags = false);
ConfigError invalid_value(const yaml::Value& found, std::string_view expected,
                          ReadOptions options = {});

// ---- Forms ----------------------------------------------------------------
// A form is a type with `value_type`, `kExpected` and
//   static ConfigResult<value_type> read(const yaml::Value&, ReadOptions);

struct StringForm {
  using value_type = std::string;
  static constexpr std::string_view kExpected = "a string";
  static ConfigResult<std::string> read(const yaml::Value& v, ReadOptions o);
};

struct BoolForm {
  using value_type = bool;
  static constexpr std::string_view kExpected = "a boolean";
  static ConfigResult<bool> read(const yaml::Value& v, ReadOptions o);
};

// Reads an integer within [lo, hi]; a float fails as an invalid type.
ConfigResult<yaml::Int> read_integer(const yaml::Value& v, yaml::Int lo, yaml::Int hi,
                                     std::string_view expected, ReadOptions o);

template <class T, class Name>
struct IntegerForm {
  using value_type = T;
  static constexpr std::string_view kExpected = Name::kText;
  static ConfigResult<T> read(const yaml::Value& v, ReadOptions o) {
    auto i = read_integer(v, static_cast<yaml::Int>(std::numeric_limits<T>::min()),
                          static_cast<yaml::Int>(std::numeric_limits<T>::max()), kExpected, o);
    if (!i) return std::unexpected(std::move(i.error()));
    return static_cast<T>(*i);
  }
};

struct U16Name { static constexpr std::string_view kText = "u16"; };
struct U32Name { static constexpr std::string_view kText = "u32"; };
struct U64Name { static constexpr std::string_view kText = "u64"; };
struct UsizeName { static constexpr std::string_view kText = "usize"; };
struct I64Name { static constexpr std::string_view kText = "i64"; };

using U16Form = IntegerForm<std::uint16_t, U16Name>;
using U32Form = IntegerForm<std::uint32_t, U32Name>;
using U64Form = IntegerForm<std::uint64_t, U64Name>;
// A machine word; distinct from U64Form only in its name, as on LP64 both
// are unsigned long.
using UsizeForm = IntegerForm<std::size_t, UsizeName>;
using I64Form = IntegerForm<std::int64_t, I64Name>;

// Any value, kept as written (tags included).
struct AnyForm {
  using value_type = yaml::Value;
  static constexpr std::string_view kExpected = "any value";
  static constexpr bool kSeesTags = true;
  static ConfigResult<yaml::Value> read(const yaml::Value& v, ReadOptions) { return v; }
};

template <class Elem>
struct SeqForm {
  using value_type = std::vector<typename Elem::value_type>;
  static constexpr std::string_view kExpected = "a sequence";
  static ConfigResult<value_type> read(const yaml::Value& v, ReadOptions o) {
    if (!v.is_sequence()) return std::unexpected(invalid_type(v, kExpected, o));
    value_type out;
    out.reserve(v.items().size());
    for (const yaml::Value& item : v.items()) {
      auto e = Elem::read(item, o);
      if (!e) return std::unexpected(std::move(e.error()));
      out.push_back(std::move(*e));
    }
    return out;
  }
};

// A list whose null reads as empty (the blocks of "sub-rules").
template <class Elem>
struct NullAsEmptySeqForm {
  using value_type = std::vector<typename Elem::value_type>;
  static constexpr std::string_view kExpected = SeqForm<Elem>::kExpected;
  static ConfigResult<value_type> read(const yaml::Value& v, ReadOptions o) {
    if (v.is_null()) return value_type{};
    return SeqForm<Elem>::read(v, o);
  }
};

// A list of strings kept as one block (CompactLines); reads as, and fails
// as, a sequence of strings.
struct CompactLinesForm {
  using value_type = CompactLines;
  static constexpr std::string_view kExpected = "a sequence";
  static ConfigResult<CompactLines> read(const yaml::Value& v, ReadOptions o);
};

// Reads a map key: a string, its tag ignored.
ConfigResult<std::string> read_map_key(const yaml::Value& key);
ConfigError duplicate_map_key(std::string_view key);

// A mapping with string keys, in document order.
template <class Val>
struct MapForm {
  using value_type = RawMap<typename Val::value_type>;
  static constexpr std::string_view kExpected = "a map";
  static ConfigResult<value_type> read(const yaml::Value& v, ReadOptions o) {
    if (!v.is_mapping()) return std::unexpected(invalid_type(v, kExpected, o));
    value_type out;
    for (const yaml::MapEntry& e : v.entries()) {
      auto key = read_map_key(e.key);
      if (!key) return std::unexpected(std::move(key.error()));
      auto val = Val::read(e.value, o);
      if (!val) return std::unexpected(std::move(val.error()));
      if (!out.try_emplace(std::move(*key), std::move(*val)).second)
        return std::unexpected(duplicate_map_key(e.key.as_string()));
    }
    return out;
  }
};

// A mapping with string keys and values of any kind, kept as a mapping Value
// in document order; null reads as an empty mapping. Keys lose their tags.
struct AnyMapForm {
  using value_type = yaml::Value;
  static constexpr std::string_view kExpected = "a map";
  static ConfigResult<yaml::Value> read(const yaml::Value& v, ReadOptions o);
};

// ---- Either forms -----------------------------------------------------------

inline constexpr std::string_view kEnumInputText =
    "untagged and internally tagged enums do not support enum input";

// One string or a list of strings, remembering which was read. T names the
// form (T::kFormName) and derives from StringOrStrings.
struct StringOrStrings {
  std::variant<std::string, std::vector<std::string>> value;

  bool is_single() const { return value.index() == 0; }
  // strings: the one string as a list of one, or the list.
  std::vector<std::string> strings() const;
  bool operator==(const StringOrStrings&) const = default;
};

template <class T>
struct StringOrStringsForm {
  using value_type = T;
  static constexpr std::string_view kExpected = T::kFormName;
  static constexpr bool kSeesTags = true;
  static ConfigResult<T> read(const yaml::Value& v, ReadOptions o);
};

ConfigResult<StringOrStrings> read_string_or_strings(const yaml::Value& v, std::string_view form_name,
                                                     ReadOptions o);

template <class T>
ConfigResult<T> StringOrStringsForm<T>::read(const yaml::Value& v, ReadOptions o) {
  auto r = read_string_or_strings(v, T::kFormName, o);
  if (!r) return std::unexpected(std::move(r.error()));
  T out;
  static_cast<StringOrStrings&>(out) = std::move(*r);
  return out;
}

// ---- Records ------------------------------------------------------------------

template <class R>
struct RecordSchema;  // specialised per record: kName, fields()

template <class R>
struct FieldSpec {
  std::string_view key;
  bool required = false;
  bool sensitive = false;
  ConfigResult<void> (*read)(const yaml::Value& v, R& record, ReadOptions o) = nullptr;
};

template <class R>
ConfigResult<R> read_record(const yaml::Value& v);

// A record read through its schema; null reads as an empty mapping (a null
// element of a list of records, a null value in a map of records).
template <class R>
struct RecordForm {
  using value_type = R;
  static ConfigResult<R> read(const yaml::Value& v, ReadOptions) { return read_record<R>(v); }
};

// ---- Form deduction ------------------------------------------------------------

template <class T, class = void>
struct FormFor;  // the default form of a member type

template <> struct FormFor<std::string> { using type = StringForm; };
template <> struct FormFor<bool> { using type = BoolForm; };
template <> struct FormFor<std::uint16_t> { using type = U16Form; };
template <> struct FormFor<std::uint32_t> { using type = U32Form; };
template <> struct FormFor<std::uint64_t> { using type = U64Form; };
template <> struct FormFor<std::int64_t> { using type = I64Form; };
template <> struct FormFor<yaml::Value> { using type = AnyForm; };
template <> struct FormFor<CompactLines> { using type = CompactLinesForm; };
template <class T>
struct FormFor<std::vector<T>> { using type = SeqForm<typename FormFor<T>::type>; };
template <class T>
struct FormFor<RawMap<T>> { using type = MapForm<typename FormFor<T>::type>; };
template <class T>
struct FormFor<T, std::void_t<decltype(RecordSchema<T>::kName)>> { using type = RecordForm<T>; };
template <class T>
struct FormFor<T, std::enable_if_t<std::is_base_of_v<StringOrStrings, T>>> {
  using type = StringOrStringsForm<T>;
};

namespace detail {

template <class M>
struct MemberTraits;
template <class C, class T>
struct MemberTraits<T C::*> {
  using record_type = C;
  using member_type = T;
};

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type { using inner = T; };
template <class T> struct IsDefaultEmpty : std::false_type {};
template <class T> struct IsDefaultEmpty<std::vector<T>> : std::true_type {};
template <class T> struct IsDefaultEmpty<RawMap<T>> : std::true_type {};

// Forms that read a value with its tag declare kSeesTags = true.
template <class F, class = void> struct SeesTags : std::false_type {};
template <class F>
struct SeesTags<F, std::void_t<decltype(F::kSeesTags)>> : std::bool_constant<F::kSeesTags> {};

template <class M>
struct Unwrapped { using type = M; };
template <class T>
struct Unwrapped<std::optional<T>> { using type = T; };

template <auto Member, class Form>
ConfigResult<void> read_member(const yaml::Value& v,
                               typename MemberTraits<decltype(Member)>::record_type& record,
                               ReadOptions o) {
  using M = typename MemberTraits<decltype(Member)>::member_type;
  if constexpr (IsOptional<M>::value || IsDefaultEmpty<M>::value) {
    if (v.is_null() && !(SeesTags<Form>::value && v.has_tag())) {
      record.*Member = M{};
      return {};
    }
  }
  auto r = Form::read(v, o);
  if (!r) return std::unexpected(std::move(r.error()));
  record.*Member = std::move(*r);
  return {};
}

}  // namespace detail

struct FieldFlags {
  bool required = false;
  bool sensitive = false;
};

// field<&R::member>(key) describes one field; the form is deduced from the
// member's type unless given: field<&R::member, UsizeForm>(key).
template <auto Member, class Form = void>
constexpr auto field(std::string_view key, FieldFlags flags = {}) {
  using Traits = detail::MemberTraits<decltype(Member)>;
  using R = typename Traits::record_type;
  using Inner = typename detail::Unwrapped<typename Traits::member_type>::type;
  using F = std::conditional_t<std::is_void_v<Form>, typename FormFor<Inner>::type, Form>;
  return FieldSpec<R>{key, flags.required, flags.sensitive, &detail::read_member<Member, F>};
}

// ---- The record walk ---------------------------------------------------------

// What the walk needs of one field, without the record's type.
struct FieldInfo {
  std::string_view key;
  bool required;
  bool sensitive;
};

namespace detail {
// read_fields walks `v` as a record named `name` (without "struct "), calling
// read_field(index, value, options) for every known key.
ConfigResult<void> read_fields(const yaml::Value& v, std::string_view name,
                               std::span<const FieldInfo> fields,
                               ConfigResult<void> (*read_field)(void* ctx, std::size_t index,
                                                                const yaml::Value& value,
                                                                ReadOptions o),
                               void* ctx);
}  // namespace detail

template <class R>
ConfigResult<R> read_record(const yaml::Value& v) {
  std::span<const FieldSpec<R>> specs = RecordSchema<R>::fields();
  std::vector<FieldInfo> infos;
  infos.reserve(specs.size());
  for (const FieldSpec<R>& s : specs) infos.push_back({s.key, s.required, s.sensitive});
  struct Ctx {
    std::span<const FieldSpec<R>> specs;
    R record{};
  } ctx{specs};
  auto read_one = [](void* p, std::size_t i, const yaml::Value& value, ReadOptions o) {
    auto* c = static_cast<Ctx*>(p);
    return c->specs[i].read(value, c->record, o);
  };
  auto r = detail::read_fields(v, RecordSchema<R>::kName, infos, read_one, &ctx);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(ctx.record);
}

}  // namespace vesk::config
