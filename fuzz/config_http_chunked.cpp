// decode_chunked over arbitrary bytes, in place. The decoded length never
// exceeds the input or the cap, and decoding a well-formed re-encoding of the
// result gives the same bytes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/internal_http/http_response.hpp"

namespace {
constexpr std::uint64_t kFuzzCap = 4096;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  const auto n = vesk::config::decode_chunked(bytes, kFuzzCap);
  if (!n) {
    if (n.error().empty()) std::abort();
    return 0;
  }
  if (*n > size || *n > kFuzzCap) std::abort();
  const std::string decoded(reinterpret_cast<const char*>(bytes.data()), *n);
  std::string again = decoded.empty() ? "" : fmt::format("{:x}\r\n{}\r\n", decoded.size(), decoded);
  again += "0\r\n\r\n";
  std::vector<std::uint8_t> round(again.begin(), again.end());
  const auto m = vesk::config::decode_chunked(round, kFuzzCap);
  if (!m || *m != decoded.size() || std::memcmp(round.data(), decoded.data(), decoded.size()) != 0) std::abort();
  return 0;
}
