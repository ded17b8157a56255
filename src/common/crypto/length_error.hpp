// LengthError: a key, IV or nonce of a length the algorithm does not take,
// refused when a cipher is built rather than when it is first used.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::common::crypto {

struct LengthError {
  std::string_view algorithm;  // a static name, such as "aes-128-gcm"
  std::string_view what;       // "key", "iv" or "nonce"
  std::size_t length = 0;      // the refused length in bytes

  // message renders "{algorithm}: invalid {what} length {length}".
  std::string message() const;
  bool operator==(const LengthError&) const = default;
};

}  // namespace vesk::common::crypto
