#include "transport/boring_error.hpp"

#include <openssl/err.h>

namespace vesk::transport {
namespace {
// ERR_error_string_n's documented minimum buffer is 120 bytes.
constexpr std::size_t kErrTextBuffer = 256;
}  // namespace

std::string boring_error_text() {
  std::string out;
  char buf[kErrTextBuffer];
  while (const std::uint32_t code = ERR_get_error()) {
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += ", ";
    out += buf;
  }
  if (out.empty()) out = "unknown library error";
  return out;
}

}  // namespace vesk::transport
