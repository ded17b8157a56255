// parse_http_response over arbitrary response bytes with a small cap. A body
// lies inside the input and within the cap; a redirect's Location is UTF-8;
// an error is never empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>
#include <vector>

#include "common/utf8.hpp"
#include "config/internal_http/http_response.hpp"

namespace {
constexpr std::uint64_t kFuzzCap = 4096;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  const auto outcome = vesk::config::parse_http_response(bytes, kFuzzCap);
  if (!outcome) {
    if (outcome.error().empty()) std::abort();
    return 0;
  }
  if (const auto* body = std::get_if<vesk::config::BodyRange>(&*outcome)) {
    if (body->offset > size || body->length > size - body->offset || body->length > kFuzzCap) std::abort();
    return 0;
  }
  if (!vesk::common::is_valid_utf8(std::get<vesk::config::Redirect>(*outcome).location)) std::abort();
  return 0;
}
