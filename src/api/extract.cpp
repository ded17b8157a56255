/*
 * Turns request text into a vector of field values, one slot per FieldSpec in the same order, or
 * into a Rejection with a status and text. JSON bodies go through a streaming pass that checks
 * each listed field as it arrives and builds no document tree; query strings are split by hand
 * into the same slots. Both then share the search for a missing required field. Path captures are
 * percent-decoded singly and, where a number is wanted, go through the same strict parser as query
 * numbers.
 */
#include "api/extract.hpp"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/api_error.hpp"
#include "common/ascii_case.hpp"
#include "common/json_error_text.hpp"
#include "common/utf8.hpp"

namespace vesk::api {
namespace {

using nlohmann::json;

constexpr std::string_view kUnsupportedMediaType = "Expected request with `Content-Type: application/json`";
constexpr std::string_view kBufferFailed = "Failed to buffer the request body";
constexpr std::string_view kJsonSyntax = "Failed to parse the request body as JSON";
constexpr std::string_view kJsonData = "Failed to deserialize the JSON body into the target type";
constexpr std::string_view kQueryFailed = "Failed to deserialize query string";
constexpr std::string_view kInvalidUrl = "Invalid URL";

// The wording after "expected" in refusals. The final return serves only a value outside the
// enumerators, as the switch has no default.
std::string_view expected_text(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text: return "a string";
    case FieldKind::TextList: return "a sequence";
    case FieldKind::Unsigned: return "u64";
    case FieldKind::U16: return "u16";
    case FieldKind::Bool: return "a boolean";
  }
  return "a value";
}

// is_json_content_type: "application/json" or "application/<x>+json",
// parameters allowed, letters in any case.
bool is_json_content_type(std::string_view value) {
  // Parameters go first, then the blanks around what is left, so "application/json ;
  // charset=utf-8" compares as "application/json".
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = value.substr(0, slash);
  const std::string_view sub = value.substr(slash + 1);
  if (!common::equals_ignore_ascii_case(type, "application")) return false;
  if (common::equals_ignore_ascii_case(sub, "json")) return true;
  // More than five characters are needed, so a bare "+json" with nothing before the plus is
  // refused.
  return sub.size() > 5 && common::equals_ignore_ascii_case(sub.substr(sub.size() - 5), "+json");
}

// The SAX pass over a body: top level must be an object; listed fields are
// checked as they come (the first misfit ends the pass), others skipped
// whatever they hold.
class FieldSax {
 public:
  // Keeps a view of the specs, so the caller's array must outlive the pass. values_ and seen_ are
  // sized here and share its indexes.
  explicit FieldSax(std::span<const FieldSpec> fields)
      : fields_(fields), values_(fields.size()), seen_(fields.size(), false) {}

  bool null() { return scalar("null"); }
  bool boolean(bool v) { return scalar("boolean", FieldValue(v)); }
  // The parser reports integers here only when written with a minus sign, hence the fixed wording.
  // No value is passed on, because no field kind accepts one.
  bool number_integer(json::number_integer_t) { return scalar("negative integer"); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar("integer", FieldValue(std::uint64_t{v})); }
  // Integers too large for 64 bits also arrive here, so 18446744073709551616 is refused as
  // floating point and not wrapped.
  bool number_float(json::number_float_t, const json::string_t&) { return scalar("floating point"); }
  bool string(json::string_t& v) { return scalar("string", FieldValue(std::move(v))); }
  bool binary(json::binary_t&) { return scalar("binary"); }

  bool start_object(std::size_t) { return open("object"); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open("array"); }
  bool end_array() { return close(); }

  // Only keys of the top-level object select a field; keys inside a skipped value are passed over,
  // even when they spell a listed name. An unlisted key sets current_ to -1, which makes its value
  // ignored. Repeats are refused for listed fields only, and a null counts as the first use:
  // {"a":null,"a":"x"} is a duplicate.
  bool key(json::string_t& k) {
    if (depth_ != 1 || skip_ > 0) return true;
    current_ = -1;
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i].name == k) current_ = static_cast<int>(i);
    if (current_ >= 0) {
      if (seen_[current_]) return fail(fmt::format("duplicate field `{}`", k));
      seen_[current_] = true;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& ex) {
    // The library quotes the token it stopped at; the body may hold secrets.
    std::string text = common::json_error_text(ex.what());
    // Must match the library's phrase character for character, since the erase depends on finding
    // it.
    const std::string quoted = "; last read: '" + last_token + "'";
    if (const auto at = text.find(quoted); at != std::string::npos) text.erase(at, quoted.size());
    syntax_ = std::move(text);
    return false;
  }

  // At most one of these two is set, because either error ends the pass. data_error means
  // well-formed JSON so far but the wrong shape; syntax_ means the parser itself gave up.
  std::optional<std::string> data_error;
  std::optional<std::string> syntax_;
  std::vector<FieldValue> take_values() { return std::move(values_); }
  const std::vector<bool>& seen() const { return seen_; }

 private:
  // The false travels back through the callback to the parser, which then stops without calling
  // parse_error.
  bool fail(std::string text) {
    data_error = std::move(text);
    return false;
  }

  // Needs current_ to be a valid index. Inside a list the element is added, so the third entry of
  // "rules" is named "rules[2]".
  std::string path() const {
    std::string p(fields_[current_].name);
    if (in_list_) p += fmt::format("[{}]", list_index_);
    return p;
  }

  // Inside a list the expected type is that of an element, not of the field: {"rules":["a","b",3]}
  // gives "rules[2]: invalid type: integer, expected a string".
  bool mismatch(std::string_view found, std::string_view verb = "type") {
    return fail(fmt::format("{}: invalid {}: {}, expected {}", path(), verb, found,
                            in_list_ ? "a string" : expected_text(fields_[current_].kind)));
  }

  // Every scalar callback ends here. `found` is the kind named in a refusal; an empty `value`
  // marks kinds no field can hold (null, negative, fraction), so the alternative checks below turn
  // them down. The order matters: skipped content first, then a scalar as the whole body, then
  // unlisted fields, and only then is current_ used as an index.
  bool scalar(std::string_view found, FieldValue value = {}) {
    if (skip_ > 0) return true;
    if (depth_ == 0) return fail(fmt::format("invalid type: {}, expected an object", found));
    if (depth_ != 1 && !in_list_) return true;
    if (current_ < 0) return true;
    const FieldSpec& f = fields_[current_];
    if (in_list_) {
      // A null element is refused too; null stands for absence only as the value of a whole
      // optional field.
      if (!std::holds_alternative<std::string>(value)) return mismatch(found);
      std::get<std::vector<std::string>>(values_[current_]).push_back(std::move(std::get<std::string>(value)));
      ++list_index_;
      return true;
    }
    // Must come before the switch, whose checks would refuse null even for an optional field. The
    // slot stays monostate.
    if (found == "null") {
      if (f.required) return mismatch(found);
      return true;  // absent
    }
    switch (f.kind) {
      case FieldKind::Text:
        if (!std::holds_alternative<std::string>(value)) return mismatch(found);
        break;
      case FieldKind::TextList:
        return mismatch(found);
      case FieldKind::Bool:
        if (!std::holds_alternative<bool>(value)) return mismatch(found);
        break;
      case FieldKind::Unsigned:
      case FieldKind::U16:
        // A negative or oversized number has the right type but an unfit value, and the wording
        // says so: 70000 for a U16 field gives "invalid value: integer, expected u16", while 1.5
        // gives "invalid type".
        if (found == "negative integer") return mismatch(found, "value");
        if (!std::holds_alternative<std::uint64_t>(value)) return mismatch(found);
        if (f.kind == FieldKind::U16 && std::get<std::uint64_t>(value) > 0xFFFF) return mismatch(found, "value");
        break;
    }
    values_[current_] = std::move(value);
    return true;
  }

  // Handles the start of an object or array. Within skipped content it only counts nesting; at the
  // top it demands an object; for a listed field it accepts nothing but an array for a TextList.
  // Lists do not nest, so a container inside one is refused.
  bool open(std::string_view found) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (depth_ == 0) {
      if (found != "object") return fail(fmt::format("invalid type: {}, expected an object", found));
      depth_ = 1;
      current_ = -1;
      return true;
    }
    if (depth_ == 1 && current_ >= 0 && !in_list_) {
      if (fields_[current_].kind != FieldKind::TextList || found != "array") return mismatch(found);
      // Stored before any element arrives, so an empty array yields an empty list, distinct from
      // an absent field, and scalar() has a vector to append to.
      values_[current_] = std::vector<std::string>{};
      in_list_ = true;
      list_index_ = 0;
      return true;
    }
    if (in_list_) return mismatch(found);
    skip_ = 1;  // an unlisted field's object or array
    return true;
  }

  // Undoes the innermost open(), so the tests run from inside out: skipped content, then the list,
  // then the top-level object. For an unlisted {"x":{"y":[1]}} skip_ goes 1, 2, 1, 0 before the
  // outer brace resets depth_.
  bool close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (in_list_) {
      in_list_ = false;
      return true;
    }
    depth_ = 0;  // the top-level object ended
    return true;
  }

  std::span<const FieldSpec> fields_;
  std::vector<FieldValue> values_;
  std::vector<bool> seen_;
  int depth_ = 0;  // 1 inside the top-level object
  // Index into fields_ of the field whose value comes next, or -1 after an unlisted key.
  int current_ = -1;
  // Number of containers still open within an unlisted field's value; zero when nothing is being
  // skipped.
  std::size_t skip_ = 0;
  bool in_list_ = false;
  std::size_t list_index_ = 0;
};

Rejection data_rejection(std::string_view detail) {
  return {422, fmt::format("{}: {}", kJsonData, detail)};
}

// Reports the first gap in the order of the specs, not of the request. Optional fields may stay
// monostate.
std::optional<std::string> first_missing(std::span<const FieldSpec> fields, const std::vector<FieldValue>& values,
                                         const std::vector<bool>& seen) {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && (!seen[i] || std::holds_alternative<std::monostate>(values[i])))
      return fmt::format("missing field `{}`", fields[i].name);
  return std::nullopt;
}

int extract_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts digits only, through to the end: an empty text, a sign, a blank, trailing characters as
// in "12a" or a value beyond 64 bits gives nullopt. Leading zeros are allowed.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

ApiResponse rejection_response(const Rejection& rejection) {
  return plain_text_response(rejection.status, rejection.text);
}

// Checks run from the outside in: media type, then whether the body was read whole, then its
// content. A missing content type is refused like a wrong one, and an oversized body of the wrong
// type gets 415, not 413.
std::expected<std::vector<FieldValue>, Rejection> read_json_fields(const ApiRequest& request,
                                                                   std::span<const FieldSpec> fields) {
  const auto type = request.header("content-type");
  if (!type || !is_json_content_type(*type)) return std::unexpected(Rejection{415, std::string(kUnsupportedMediaType)});
  if (request.body_too_large)
    return std::unexpected(Rejection{413, fmt::format("{}: length limit exceeded", kBufferFailed)});
  if (request.body_error) return std::unexpected(Rejection{400, fmt::format("{}: {}", kBufferFailed, *request.body_error)});

  FieldSax sax(fields);
  const bool ok = json::sax_parse(request.body.begin(), request.body.end(), &sax, json::input_format_t::json,
                                  /*strict=*/true);
  if (!ok) {
    // A misfit found before the parser reaches broken syntax wins, so such a body gets 422 even if
    // its tail is not JSON.
    if (sax.data_error) return std::unexpected(data_rejection(*sax.data_error));
    return std::unexpected(Rejection{400, fmt::format("{}: {}", kJsonSyntax, sax.syntax_.value_or("invalid JSON"))});
  }
  auto values = sax.take_values();
  if (auto missing = first_missing(fields, values, sax.seen())) return std::unexpected(data_rejection(*missing));
  return values;
}

// Pairs are cut at "&" and at the first "=" before decoding, so "%26" and "%3D" stay part of the
// text and "a=1=2" gives "1=2". Keys are compared after decoding. A key without "=" counts as
// present with an empty value, which suits a Text field but is refused for numbers and booleans.
std::expected<std::vector<FieldValue>, Rejection> read_query_fields(std::string_view query,
                                                                    std::span<const FieldSpec> fields) {
  const auto refuse = [](std::string detail) {
    return std::unexpected(Rejection{400, fmt::format("{}: {}", kQueryFailed, detail)});
  };
  std::vector<FieldValue> values(fields.size());
  std::vector<bool> seen(fields.size(), false);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Tolerates stray separators, as in "a=1&&b=2" or a trailing "&".
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string key = common::utf8_lossy(percent_decode(pair.substr(0, eq), /*plus_is_space=*/true));
    std::string value = eq == std::string_view::npos
                            ? std::string()
                            : common::utf8_lossy(percent_decode(pair.substr(eq + 1), /*plus_is_space=*/true));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != key) continue;
      if (seen[i]) return refuse(fmt::format("duplicate field `{}`", key));
      seen[i] = true;
      switch (fields[i].kind) {
        case FieldKind::Text:
          values[i] = std::move(value);
          break;
        case FieldKind::Unsigned:
        case FieldKind::U16: {
          const auto n = parse_u64(value);
          if (!n || (fields[i].kind == FieldKind::U16 && *n > 0xFFFF))
            return refuse(fmt::format("{}: invalid value, expected {}", key, expected_text(fields[i].kind)));
          values[i] = *n;
          break;
        }
        case FieldKind::Bool:
          if (value != "true" && value != "false")
            return refuse(fmt::format("{}: invalid value, expected a boolean", key));
          values[i] = value == "true";
          break;
        // A query value is always a single string here, so a list field is refused whenever its
        // name appears.
        case FieldKind::TextList:
          return refuse(fmt::format("{}: invalid type: string, expected a sequence", key));
      }
    }
  }
  if (auto missing = first_missing(fields, values, seen)) return refuse(*missing);
  return values;
}

// Works in one pass, and decoded bytes are not looked at again: "%2541" becomes "%41", and "%2B"
// stays a plus even when plus_is_space. The result may hold any byte, so callers deal with UTF-8
// themselves.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie within the text, so a trailing "%4" is copied as it stands. After a
    // failed match only the "%" is consumed, which lets "%%41" become "%A".
    if (c == '%' && i + 2 < text.size()) {
      const int hi = extract_hex_value(text[i + 1]);
      const int lo = extract_hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// A capture absent from params gets 500, not 400, as no text was there to judge. A plus stays a
// plus in a path, and an encoded slash comes back as a slash.
std::expected<std::string, Rejection> path_text(const PathParams& params, std::string_view name) {
  const auto raw = params.raw(name);
  if (!raw) return std::unexpected(Rejection{500, fmt::format("{}: No path parameter `{}`", kInvalidUrl, name)});
  std::string decoded = percent_decode(*raw, /*plus_is_space=*/false);
  if (!common::is_valid_utf8(decoded))
    return std::unexpected(Rejection{400, fmt::format("{}: Invalid UTF-8 in `{}`", kInvalidUrl, name)});
  return decoded;
}

// Decodes before parsing, so "%34%32" reads as 42. Refusals from path_text pass through unchanged.
std::expected<std::uint64_t, Rejection> path_u64(const PathParams& params, std::string_view name) {
  auto text = path_text(params, name);
  if (!text) return std::unexpected(std::move(text.error()));
  const auto n = parse_u64(*text);
  if (!n)
    return std::unexpected(Rejection{
        400, fmt::format("{}: Cannot parse `{}` with value `{}` to a `u64`", kInvalidUrl, name, *text)});
  return *n;
}

}  // namespace vesk::api
