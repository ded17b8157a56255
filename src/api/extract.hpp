// The extractors: what the handlers read from a request (a JSON body, the
// query string, a path capture) into their request records, and the plain
// text refusals when a request does not fit, answered before the handler
// acts:
//
//   content type not JSON          415 "Expected request with `Content-Type: application/json`"
//   body not read whole            400 / 413 "Failed to buffer the request body: ..."
//   body not JSON                  400 "Failed to parse the request body as JSON: ..."
//   JSON of the wrong shape        422 "Failed to deserialize the JSON body into the target type: ..."
//   query string that does not fit 400 "Failed to deserialize query string: ..."
//   path capture that does not fit 400 "Invalid URL: ..."
//
// A 422 names the field and the kind of value found there, never the value
// itself: a body may carry a configuration with passwords. Fields a record
// does not list are ignored; a listed field given twice is refused
// ("duplicate field `x`"), in a body and in a query string alike. For an
// optional field, JSON null counts as absent. Unsigned fields refuse
// negatives and fractions, 16-bit ones also values above 65,535.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "api/http_message.hpp"
#include "api/router.hpp"

namespace vesk::api {

struct Rejection {
  std::uint16_t status = 400;
  std::string text;
  friend bool operator==(const Rejection&, const Rejection&) = default;
};

// rejection_response: the refusal as plain text.
ApiResponse rejection_response(const Rejection& rejection);

enum class FieldKind : std::uint8_t { Text, TextList, Unsigned, U16, Bool };

struct FieldSpec {
  std::string_view name;
  FieldKind kind;
  bool required;
};

// The value read for one field; monostate when absent.
using FieldValue = std::variant<std::monostate, std::string, std::vector<std::string>, std::uint64_t, bool>;

// read_json_fields: the body of `request` as a JSON object with `fields`,
// one value per field, or the refusal.
std::expected<std::vector<FieldValue>, Rejection> read_json_fields(const ApiRequest& request,
                                                                   std::span<const FieldSpec> fields);

// read_query_fields: the query string (form-urlencoded, "+" for a space,
// bytes that are not UTF-8 replaced) with `fields` (Text, Unsigned, U16 and
// Bool only: "true" or "false"), or the refusal.
std::expected<std::vector<FieldValue>, Rejection> read_query_fields(std::string_view query,
                                                                    std::span<const FieldSpec> fields);

// path_text: the capture `name` percent-decoded; refused when it is not
// UTF-8 once decoded.
std::expected<std::string, Rejection> path_text(const PathParams& params, std::string_view name);
// path_u64: the capture `name` as an unsigned decimal number.
std::expected<std::uint64_t, Rejection> path_u64(const PathParams& params, std::string_view name);

// percent_decode: %XX sequences replaced by their byte (a "%" not followed
// by two hex digits stays), and "+" by a space when `plus_is_space`.
std::string percent_decode(std::string_view text, bool plus_is_space);

// Typed records: a record lists its fields as field("name", &Record::member).
// The member's type gives the kind: std::string, std::vector<std::string>,
// std::uint64_t, std::uint16_t or bool, each required, or in std::optional.
template <class R, class M>
struct FieldBinding {
  std::string_view name;
  M R::*member;
};
template <class R, class M>
constexpr FieldBinding<R, M> field(std::string_view name, M R::*member) {
  return {name, member};
}

namespace detail {

template <class T>
struct FieldTraits;
template <>
struct FieldTraits<std::string> {
  static constexpr FieldKind kind = FieldKind::Text;
};
template <>
struct FieldTraits<std::vector<std::string>> {
  static constexpr FieldKind kind = FieldKind::TextList;
};
template <>
struct FieldTraits<std::uint64_t> {
  static constexpr FieldKind kind = FieldKind::Unsigned;
};
template <>
struct FieldTraits<std::uint16_t> {
  static constexpr FieldKind kind = FieldKind::U16;
};
template <>
struct FieldTraits<bool> {
  static constexpr FieldKind kind = FieldKind::Bool;
};

template <class M>
struct Member {
  using value_type = M;
  static constexpr bool optional = false;
};
template <class M>
struct Member<std::optional<M>> {
  using value_type = M;
  static constexpr bool optional = true;
};

template <class M>
FieldSpec spec_of(std::string_view name) {
  return {name, FieldTraits<typename Member<M>::value_type>::kind, !Member<M>::optional};
}

template <class R, class M>
void assign(R& record, M R::*member, FieldValue& value) {
  using V = typename Member<M>::value_type;
  if (std::holds_alternative<std::monostate>(value)) return;
  if constexpr (std::is_same_v<V, std::uint16_t>)
    record.*member = static_cast<std::uint16_t>(std::get<std::uint64_t>(value));
  else
    record.*member = std::move(std::get<V>(value));
}

template <class R, class... M>
std::expected<R, Rejection> bind(std::expected<std::vector<FieldValue>, Rejection> values,
                                 const FieldBinding<R, M>&... bindings) {
  if (!values) return std::unexpected(std::move(values.error()));
  R record{};
  std::size_t i = 0;
  (assign(record, bindings.member, (*values)[i++]), ...);
  return record;
}

}  // namespace detail

// json_body: the request's JSON body as a record.
template <class R, class... M>
std::expected<R, Rejection> json_body(const ApiRequest& request, const FieldBinding<R, M>&... bindings) {
  const std::array<FieldSpec, sizeof...(M)> specs{detail::spec_of<M>(bindings.name)...};
  return detail::bind(read_json_fields(request, specs), bindings...);
}

// query: the request's query string as a record.
template <class R, class... M>
std::expected<R, Rejection> query(const ApiRequest& request, const FieldBinding<R, M>&... bindings) {
  const std::array<FieldSpec, sizeof...(M)> specs{detail::spec_of<M>(bindings.name)...};
  return detail::bind(read_query_fields(request.query, specs), bindings...);
}

}  // namespace vesk::api
