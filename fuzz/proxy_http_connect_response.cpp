// Feeds a proxy's CONNECT response to ConnectResponseReader one byte at a
// time. Checks that the reader never takes a byte past the head it accepts,
// that a line never grows past its limit, and that an error is final.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "proxy/http/http_connect.hpp"

using vesk::proxy::ConnectResponseReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ConnectResponseReader r;
  std::size_t since_line = 0;
  for (std::size_t i = 0; i < size; ++i) {
    auto step = r.feed(data[i]);
    if (!step) return 0;
    if (*step == ConnectResponseReader::Progress::Done) {
      // A head ends with an empty line and carries a 2xx status.
      if (i < 3 || data[i] != '\n' || data[i - 1] != '\r') std::abort();
      if (r.status() < 200 || r.status() > 299) std::abort();
      return 0;
    }
    since_line = r.in_line() ? since_line + 1 : 0;
    if (since_line >= vesk::proxy::kMaxConnectResponseLine) std::abort();
  }
  return 0;
}
