/*
 * Maps each parse failure to its fixed message; the return after the switch covers a value outside
 * the enum, which gets the InvalidDigit text.
 */
#include "common/parse_int.hpp"

namespace vesk::common {

std::string_view fmt_parse_int_error(ParseIntError e) noexcept {
  switch (e) {
    case ParseIntError::Empty: return "cannot parse integer from empty string";
    case ParseIntError::InvalidDigit: return "invalid digit found in string";
    case ParseIntError::PosOverflow: return "number too large to fit in target type";
    case ParseIntError::NegOverflow: return "number too small to fit in target type";
  }
  return "invalid digit found in string";
}

}  // namespace vesk::common
