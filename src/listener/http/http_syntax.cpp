/*
 * Scans raw head bytes for the blank line that ends a head and for CR or LF bytes that are not
 * part of a pair.
 */
#include "listener/http/http_syntax.hpp"

#include <algorithm>
#include <string_view>

namespace vesk::listener::http {

std::size_t find_head_end(std::span<const std::uint8_t> bytes, std::size_t from) noexcept {
  static constexpr std::string_view kTerminator = "\r\n\r\n";
  const std::string_view text = as_text(bytes);
  const std::size_t hit = text.find(kTerminator, std::min(from, text.size()));
  return hit == std::string_view::npos ? 0 : hit + kTerminator.size();
}

std::size_t first_bare_cr_lf(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t end,
                             bool cr_at_end_is_bare) noexcept {
  end = std::min(end, bytes.size());
  for (std::size_t i = from; i < end; ++i) {
    const std::uint8_t b = bytes[i];
    if (b == '\n') {
      // The look-back may read the byte before `from`, so a CR LF pair split across two calls is
      // still seen as a pair.
      if (i == 0 || bytes[i - 1] != '\r') return i;
    } else if (b == '\r') {
      if (i + 1 < bytes.size()) {
        if (bytes[i + 1] != '\n') return i;
      } else if (cr_at_end_is_bare) {
        return i;
      }
    }
  }
  return std::string_view::npos;
}

}  // namespace vesk::listener::http
