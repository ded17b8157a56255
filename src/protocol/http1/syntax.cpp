/*
 * Finds where a message head ends and checks its line ends, over raw bytes. The two searches take
 * a start offset, so a caller can resume on a buffer that has grown. The reader function steps
 * over one line end and moves only when that line end is whole.
 */
#include "protocol/http1/syntax.hpp"

#include <algorithm>

namespace vesk::protocol::http1 {

std::size_t find_head_end(std::span<const std::uint8_t> bytes, std::size_t from) noexcept {
  const std::string_view text = as_text(bytes);
  const std::size_t hit = text.find(kHeadTerminator, std::min(from, text.size()));
  return hit == std::string_view::npos ? 0 : hit + kHeadTerminator.size();
}

std::size_t first_bare_cr_lf(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t end,
                             bool cr_at_end_is_bare) noexcept {
  end = std::min(end, bytes.size());
  for (std::size_t i = from; i < end; ++i) {
    const std::uint8_t b = bytes[i];
    if (b == '\n') {
      // The byte before may lie ahead of `from`: resuming at offset 2 of "a\r\n" still sees the CR
      // and accepts the LF.
      if (i == 0 || bytes[i - 1] != '\r') return i;
    } else if (b == '\r') {
      // Tested against the whole buffer, not `end`, so a CR at end - 1 still pairs with an LF just
      // past the range.
      if (i + 1 < bytes.size()) {
        if (bytes[i + 1] != '\n') return i;
      } else if (cr_at_end_is_bare) {
        return i;
      }
    }
  }
  return std::string_view::npos;
}

LineEnd take_line_end(common::ByteReader& r) noexcept {
  std::uint16_t two = 0;
  std::uint8_t c = 0;
  if (!r.peek_u8(c)) return LineEnd::Partial;
  if (c == '\n') {
    (void)r.skip(1);
    return LineEnd::Ended;
  }
  if (c != '\r') return LineEnd::None;
  if (!r.peek_u16(two)) return LineEnd::Partial;
  // The second byte sits in the low half: CR LF peeks as 0x0D0A, and 0x0A matches.
  if ((two & 0xFF) != '\n') return LineEnd::BareCr;
  (void)r.skip(2);
  return LineEnd::Ended;
}

}  // namespace vesk::protocol::http1
