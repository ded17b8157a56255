/*
 * Decides what an unquoted scalar means by trying a fixed chain of readers, null, boolean, integer
 * and float, and falls back to a string when each returns nothing. The readers hold no state and
 * report a misfit as an empty optional, so the same ones serve whole-scalar resolution, explicit
 * standard tags and the check whether a string would change its meaning when read back. Number
 * readers strip the sign first, then check the syntax, then convert.
 */
#include "config/yaml/scalar.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace vesk::config::yaml {
namespace {

constexpr Int kIntMax = static_cast<Int>((static_cast<unsigned __int128>(1) << 127) - 1);
constexpr Int kIntMin = -kIntMax - 1;

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 exceeds every radix used here, so the caller's single `d >= radix` test rejects foreign
  // characters as well as digits too big for the radix.
  return 99;
}

// Accumulates `digits` in `radix` into a negative-or-positive Int, failing on
// an empty run, a foreign character or overflow of the signed range.
std::optional<Int> accumulate(std::string_view digits, int radix, bool negative) {
  if (digits.empty()) return std::nullopt;
  Int acc = 0;
  for (char c : digits) {
    int d = digit_value(c);
    if (d >= radix) return std::nullopt;
    // Accumulate towards the sign so that the minimum value fits.
    if (negative) {
      // Tested before multiplying, since signed overflow is undefined. Division truncates towards
      // zero, which makes the bound exact: in an 8-bit range, -12 followed by 8 passes as (-128 +
      // 8) / 10 = -12, while 9 gives -11 and fails.
      if (acc < (kIntMin + d) / radix) return std::nullopt;
      acc = acc * radix - d;
    } else {
      if (acc > (kIntMax - d) / radix) return std::nullopt;
      acc = acc * radix + d;
    }
  }
  return acc;
}

bool all_decimal_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A run of two or more digits that starts with 0, after an optional sign:
// a string, not an octal number.
bool leading_zero_digits(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  // The length test keeps "0" an integer, and the all-digits test lets "012.5" through to the
  // float reader.
  return text.size() > 1 && text.front() == '0' && all_decimal_digits(text);
}

// Splits an optional sign; reports whether one was "-".
std::string_view strip_sign(std::string_view text, bool& negative) {
  negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  return text;
}

// digits [ "." digits? ] | "." digits, then [ (e|E) sign? digits ].
bool is_float_syntax(std::string_view s) {
  size_t i = 0;
  size_t int_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  // Rejects a lone "." and an exponent without a mantissa, such as "e5".
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

bool is_plain_null(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

std::optional<bool> parse_plain_bool(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return std::nullopt;
}

std::optional<Int> parse_plain_int(std::string_view text) {
  bool negative = false;
  std::string_view rest = strip_sign(text, negative);
  // A bare "0x" is too short for this branch and then fails the decimal test on its "x".
  if (rest.size() > 2 && rest[0] == '0') {
    int radix = rest[1] == 'x' ? 16 : rest[1] == 'o' ? 8 : rest[1] == 'b' ? 2 : 0;
    if (radix != 0) return accumulate(rest.substr(2), radix, negative);
  }
  if (!all_decimal_digits(rest) || leading_zero_digits(text)) return std::nullopt;
  return accumulate(rest, 10, negative);
}

std::optional<double> parse_plain_float(std::string_view text) {
  bool negative = false;
  std::string_view rest = strip_sign(text, negative);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF")
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  // Compares the unstripped text, so a signed ".nan" falls through and fails the syntax check for
  // lack of digits.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (leading_zero_digits(text) || !is_float_syntax(rest)) return std::nullopt;
  // "12" also satisfies the float syntax and is turned away here; a decimal too large for Int gets
  // past and becomes a double.
  if (parse_plain_int(text)) return std::nullopt;
  double value = 0;
  // from_chars accepts no leading "+", so it gets the text without its sign, which is applied on
  // return.
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value,
                                   std::chars_format::general);
  if (ec != std::errc() || end != rest.data() + rest.size() || !std::isfinite(value))
    return std::nullopt;
  return negative ? -value : value;
}

Value resolve_plain_scalar(std::string_view text) { return take_plain_scalar(std::string(text)); }

Value take_plain_scalar(std::string text) {
  Value v;
  if (is_plain_null(text)) {
    v = Value::null();
  } else if (auto b = parse_plain_bool(text)) {
    v = Value::boolean(*b);
  } else if (auto i = parse_plain_int(text)) {
    v = Value::integer(*i);
  } else if (auto f = parse_plain_float(text)) {
    v = Value::floating(*f);
  } else {
    return Value::string(std::move(text), ScalarStyle::Plain);
  }
  // Set last: the assignments above replace the whole value, and the parsers needed the text
  // intact until now.
  v.set_text(std::move(text));
  return v;
}

bool reads_as_non_string(std::string_view text) {
  // Must accept the same forms as take_plain_scalar; a form added to only one of them would break
  // the round trip.
  return is_plain_null(text) || parse_plain_bool(text) || parse_plain_int(text) ||
         parse_plain_float(text);
}

std::string format_int(Int i) {
  char buf[48];
  char* end = buf + sizeof buf;
  char* p = end;
  // Negated as unsigned because the magnitude of the minimum, 2^127, does not fit in Int. It has
  // 39 digits, so the buffer has room for the sign too.
  unsigned __int128 mag = i < 0 ? -static_cast<unsigned __int128>(i) : static_cast<unsigned __int128>(i);
  // Runs at least once, so zero yields "0".
  do {
    *--p = static_cast<char>('0' + static_cast<int>(mag % 10));
    mag /= 10;
  } while (mag != 0);
  if (i < 0) *--p = '-';
  return std::string(p, end);
}

}  // namespace vesk::config::yaml
