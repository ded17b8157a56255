// HTTP/1.1 message syntax (RFC 9110 section 5, RFC 9112) shared by every
// HTTP/1 reader and writer: the proxy listener, the CONNECT client, the
// download client, the sniffer and the DNS-over-HTTPS client. Character
// classes, list and white-space helpers, and the pieces of head reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/ascii_case.hpp"
#include "common/bytes/byte_reader.hpp"
#include "common/http_chars.hpp"

namespace vesk::protocol::http1 {

// Header names, methods and coding names compare without regard to ASCII case.
using common::equals_ignore_ascii_case;

// Character classes shared with the transport's upgrade readers.
using common::http::is_field_value_byte;
using common::http::is_ows;
using common::http::is_tchar;
using common::http::is_token;
using common::http::trim_ows;

// for_each_list_element calls f(element) for each comma-separated element of
// `value`, trimmed of OWS (empty ones included); stops early when f returns
// false and then returns false.
template <class F>
constexpr bool for_each_list_element(std::string_view value, F&& f) {
  for (;;) {
    const std::size_t comma = value.find(',');
    if (!f(trim_ows(value.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

inline std::string_view as_text(std::span<const std::uint8_t> b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The empty line that ends a head, with the line end before it.
inline constexpr std::string_view kHeadTerminator = "\r\n\r\n";

// find_head_end: the length of the head (through CR LF CR LF) in `bytes`,
// searching from `from` (callers pass 3 bytes before the previous end, so a
// terminator split across reads is found); 0 when there is none yet.
std::size_t find_head_end(std::span<const std::uint8_t> bytes, std::size_t from) noexcept;

// first_bare_cr_lf: the offset of the first bare CR or LF in
// bytes[from, end) (a CR not followed by LF, an LF not preceded by CR, an LF
// at offset 0), or npos. A CR that is the last byte of `bytes` counts as
// bare only when `cr_at_end_is_bare`.
std::size_t first_bare_cr_lf(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t end,
                             bool cr_at_end_is_bare) noexcept;

// Readers that accept a bare LF as a line end (RFC 9112, 2.2) read heads
// through a ByteReader with these two.

// read_while reads the run of bytes that satisfy `pred` (possibly empty).
template <typename Pred>
std::string_view read_while(common::ByteReader& r, Pred pred) {
  const std::span<const std::uint8_t> rest = r.rest();
  std::size_t n = 0;
  while (n < rest.size() && pred(rest[n])) ++n;
  std::string_view out;
  (void)r.read_bytes(n, out);
  return out;
}

enum class LineEnd : std::uint8_t {
  Ended,    // CR LF or a bare LF, consumed
  None,     // another byte comes next; nothing consumed
  Partial,  // the bytes end here, or after a CR; nothing consumed
  BareCr,   // a CR followed by another byte; nothing consumed
};

LineEnd take_line_end(common::ByteReader& r) noexcept;

}  // namespace vesk::protocol::http1
