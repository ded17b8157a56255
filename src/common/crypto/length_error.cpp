/*
 * Renders a refused length as text, such as "rc4: invalid key length 300".
 */
#include "common/crypto/length_error.hpp"

#include <fmt/format.h>

namespace vesk::common::crypto {

std::string LengthError::message() const { return fmt::format("{}: invalid {} length {}", algorithm, what, length); }

}  // namespace vesk::common::crypto
