// HTTP status codes as people read them: the number and its reason phrase.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::common {

// canonical_reason: the reason phrase registered for `status` (RFC 9110
// section 15 and the IANA status code registry), or empty when none is.
std::string_view canonical_reason(std::uint16_t status) noexcept;

// status_display: the number and its reason phrase, "404 Not Found"; a code
// without a registered phrase reads "299 <unknown status code>".
std::string status_display(std::uint16_t status);

}  // namespace vesk::common
