/*
 * Moves the calling thread's library error queue into a plain list of codes that can later be
 * searched by library and reason or rendered as text.
 */
#include "transport/boring_error.hpp"

#include <openssl/err.h>

namespace vesk::transport {
namespace {
// ERR_error_string_n's documented minimum buffer is 120 bytes.
constexpr std::size_t kErrTextBuffer = 256;
}  // namespace

BoringErrors BoringErrors::take() {
  // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, so codes keep
  // the order they were raised in.
  BoringErrors out;
  while (const std::uint32_t code = ERR_get_error()) out.codes.push_back(code);
  return out;
}

bool BoringErrors::has_reason(int lib, int reason) const noexcept {
  for (std::uint32_t code : codes)
    if (ERR_GET_LIB(code) == lib && ERR_GET_REASON(code) == reason) return true;
  return false;
}

std::string BoringErrors::text() const {
  std::string out;
  char buf[kErrTextBuffer];
  for (std::uint32_t code : codes) {
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += ", ";
    out += buf;
  }
  if (out.empty()) out = "unknown library error";
  return out;
}

std::string boring_error_text() { return BoringErrors::take().text(); }

}  // namespace vesk::transport
