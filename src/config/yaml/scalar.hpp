// The one reading of plain (unquoted, untagged) YAML scalars. The document
// reader resolves every plain scalar with it, and the writer asks it whether a
// string would read back as something else and must be quoted.
//
// It follows the YAML 1.2 core schema, with these choices made once here:
//
//   null     "~", "null", "Null", "NULL" and the empty scalar.
//   boolean  "true", "True", "TRUE", "false", "False", "FALSE" only. The
//            YAML 1.1 words (yes, no, on, off, y, n) are strings.
//   integer  an optional sign ("+" or "-"), then decimal digits, or "0x" with
//            hexadecimal digits (either case), "0o" with octal digits or "0b"
//            with binary digits. The prefixes are lower case only ("0X1F" is
//            a string). Decimal forms with a leading zero ("007", "-012") are
//            strings, not octal numbers; "0", "-0" and "+0" are zero.
//            Digit separators ("1_000") make a string. A value outside the
//            signed 128-bit range is not an integer: a decimal one reads as
//            a float, others as strings.
//   float    an optional sign, digits with an optional fraction, or a
//            fraction alone (".5", "5."), with an optional exponent
//            ("1e5", "2.5E-3"); the result must be finite, so "1e400" is a
//            string. Special words: ".inf", ".Inf", ".INF" with an optional
//            sign, and ".nan", ".NaN", ".NAN" without one. A leading-zero
//            run of digits alone ("012") stays a string, but "012.5" is a
//            float. "inf", "nan" and "infinity" without the dot are strings.
//   string   everything else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/yaml/value.hpp"

namespace vesk::config::yaml {

// is_plain_null: the text is one of the null forms.
bool is_plain_null(std::string_view text);
// parse_plain_bool: the boolean of a boolean form, else nothing.
std::optional<bool> parse_plain_bool(std::string_view text);
// parse_plain_int: the integer of an integer form, else nothing.
std::optional<Int> parse_plain_int(std::string_view text);
// parse_plain_float: the float of a float form (special words included), else
// nothing. Integer forms are not float forms, except a decimal integer too
// large for an Int.
std::optional<double> parse_plain_float(std::string_view text);

// resolve_plain_scalar: the value a plain scalar with this text denotes. The
// result keeps `text` as its source text and the plain style.
Value resolve_plain_scalar(std::string_view text);
// take_plain_scalar: the same, taking the text over instead of copying it.
Value take_plain_scalar(std::string text);

// reads_as_non_string: a plain scalar with this text would not read back as
// this string (it is null, a boolean, an integer or a float).
bool reads_as_non_string(std::string_view text);

// format_int: decimal text with a leading "-" when negative.
std::string format_int(Int i);

}  // namespace vesk::config::yaml
