/*
 * Judges a complete response already read to the end of the stream. parse_http_response parses the
 * head, then goes by status: a redirect gives its Location, any other status outside 2xx gives an
 * error, and a 2xx has its body framing checked. The body is never copied out: the result is a
 * range in the caller's buffer, and decode_chunked packs the chunks together at the front of the
 * body. Header names and values are views into that buffer too, so they last only as long as it
 * does.
 */
#include "config/internal_http/http_response.hpp"

#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "common/ascii_case.hpp"
#include "common/bytes/byte_reader.hpp"
#include "common/parse_int.hpp"
#include "common/utf8.hpp"
#include "common/unicode_text.hpp"
#include "protocol/http1/syntax.hpp"

namespace vesk::config {

namespace {

constexpr std::size_t kErrorBodyChars = 200;

using common::ByteReader;
using protocol::http1::as_text;
using protocol::http1::is_field_value_byte;
using protocol::http1::LineEnd;
using protocol::http1::read_while;

// --- Head -----------------------------------------------------------------

// line_end: at CRLF or LF, consumes it; true when one was there. A CR not
// followed by LF is a NewLine error; the end of input is Partial.
std::expected<bool, HeadError> line_end(ByteReader& r) {
  switch (protocol::http1::take_line_end(r)) {
    case LineEnd::Ended: return true;
    case LineEnd::None: return false;
    case LineEnd::Partial: return std::unexpected(HeadError::Partial);
    case LineEnd::BareCr: break;
  }
  return std::unexpected(HeadError::NewLine);
}

// Running out of input is Partial, while a wrong byte is the caller's err: against "HTTP/1.", the
// input "HTT" is incomplete but "HTX" is a bad version.
std::expected<void, HeadError> expect_literal(ByteReader& r, std::string_view lit, HeadError err) {
  for (const char c : lit) {
    std::uint8_t b = 0;
    if (!r.read_u8(b)) return std::unexpected(HeadError::Partial);
    if (b != static_cast<unsigned char>(c)) return std::unexpected(err);
  }
  return {};
}

// at_line_end: the next byte ends the line (Partial when there is none, `err`
// when it is another byte).
std::expected<void, HeadError> at_line_end(const ByteReader& r, HeadError err) {
  std::uint8_t b = 0;
  if (!r.peek_u8(b)) return std::unexpected(HeadError::Partial);
  if (b != '\r' && b != '\n') return std::unexpected(err);
  return {};
}

// Accepts either case and one leading '+', so "1a" and "+1A" both give 26. Empty text, or a lone
// '+', is the Empty error. On failure the reason is put in error.
std::optional<std::uint64_t> parse_hex_u64(std::string_view text, std::string& error) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) {
    error = std::string(common::fmt_parse_int_error(common::ParseIntError::Empty));
    return std::nullopt;
  }
  std::uint64_t v = 0;
  for (const char c : text) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) {
      error = std::string(common::fmt_parse_int_error(common::ParseIntError::InvalidDigit));
      return std::nullopt;
    }
    // Tested before the shift, which would push the top four bits out. Sixteen 'f' digits still
    // fit; a seventeenth is an overflow, while leading zeros cost nothing.
    if (v > (UINT64_MAX >> 4)) {
      error = std::string(common::fmt_parse_int_error(common::ParseIntError::PosOverflow));
      return std::nullopt;
    }
    v = (v << 4) | static_cast<unsigned>(d);
  }
  return v;
}

std::size_t find_crlf(std::string_view s, std::size_t from) { return s.find("\r\n", from); }

}  // namespace

std::string_view head_error_text(HeadError e) noexcept {
  switch (e) {
    case HeadError::Partial: return "incomplete response head";
    case HeadError::Version: return "invalid HTTP version";
    case HeadError::Status: return "invalid response status";
    case HeadError::HeaderName: return "invalid header name";
    case HeadError::HeaderValue: return "invalid header value";
    case HeadError::NewLine: return "invalid new line";
    case HeadError::TooManyHeaders: return "too many headers";
  }
  // Reached only by a value outside the enum. The switch has no default, so the compiler can warn
  // when a new error lacks a text.
  return "invalid response";
}

// Reads strictly from left to right and stops at the blank line that ends the head, without
// looking at the body. Each step that runs out of bytes gives Partial, which the caller reports as
// a missing header terminator and not as a malformed response.
std::expected<ResponseHead, HeadError> parse_response_head(std::span<const std::uint8_t> bytes) {
  ByteReader r(bytes);
  // Empty lines before the status line are tolerated (RFC 9112, 2.2).
  for (;;) {
    auto end = line_end(r);
    if (!end) return std::unexpected(end.error());
    if (!*end) break;
  }
  ResponseHead head;
  if (auto ok = expect_literal(r, "HTTP/1.", HeadError::Version); !ok) return std::unexpected(ok.error());
  std::uint8_t b = 0;
  if (!r.read_u8(b)) return std::unexpected(HeadError::Partial);
  if (b != '0' && b != '1') return std::unexpected(HeadError::Version);
  if (auto ok = expect_literal(r, " ", HeadError::Status); !ok) return std::unexpected(ok.error());
  for (int i = 0; i < 3; ++i) {
    if (!r.read_u8(b)) return std::unexpected(HeadError::Partial);
    if (b < '0' || b > '9') return std::unexpected(HeadError::Status);
    // "204" builds up as 2, 20, 204. Exactly three digits are read, so a fourth fails as Status at
    // the space expected below.
    head.status = static_cast<std::uint16_t>(head.status * 10 + (b - '0'));
  }
  // The reason phrase may be absent ("HTTP/1.1 200\r\n").
  auto end = line_end(r);
  if (!end) return std::unexpected(end.error());
  if (!*end) {
    if (auto ok = expect_literal(r, " ", HeadError::Status); !ok) return std::unexpected(ok.error());
    (void)read_while(r, is_field_value_byte);
    // read_while stops at the first byte not allowed in the phrase, so anything but a line end
    // here is a forbidden byte.
    if (auto ok = at_line_end(r, HeadError::Status); !ok) return std::unexpected(ok.error());
    end = line_end(r);
    if (!end) return std::unexpected(end.error());
  }
  for (;;) {
    end = line_end(r);
    if (!end) return std::unexpected(end.error());
    if (*end) break;
    // Checked before a header is read, so exactly kMaxResponseHeaders are accepted and one more
    // fails.
    if (head.headers.size() == kMaxResponseHeaders) return std::unexpected(HeadError::TooManyHeaders);
    const std::string_view name = read_while(r, protocol::http1::is_tchar);
    if (!r.peek_u8(b)) return std::unexpected(HeadError::Partial);
    // An empty name also catches a line that begins with a space, so folded header lines are
    // refused, as is a space between name and colon.
    if (b != ':' || name.empty()) return std::unexpected(HeadError::HeaderName);
    (void)r.skip(1);
    (void)read_while(r, [](std::uint8_t c) { return protocol::http1::is_ows(static_cast<char>(c)); });
    std::string_view value = read_while(r, is_field_value_byte);
    if (auto ok = at_line_end(r, HeadError::HeaderValue); !ok) return std::unexpected(ok.error());
    while (!value.empty() && protocol::http1::is_ows(value.back())) value.remove_suffix(1);
    end = line_end(r);
    if (!end) return std::unexpected(end.error());
    head.headers.push_back({name, value});
  }
  // The offset of the first body byte, since the reader now stands just past the blank line.
  head.length = bytes.size() - r.remaining();
  return head;
}

std::string body_cap_error(std::uint64_t cap) {
  return fmt::format("response exceeds max body size ({} bytes)", cap);
}

// Works in place and returns the decoded length; text is a view of the same bytes as body. For
// "4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n" the first chunk moves from 3 to 0, the second from 12 to 4,
// and the result is 7. After an error the body may be partly overwritten.
std::expected<std::size_t, std::string> decode_chunked(std::span<std::uint8_t> body, std::uint64_t cap) {
  const std::string_view text = as_text(body);
  std::size_t in = 0;   // next unread byte
  std::size_t out = 0;  // decoded bytes so far, kept at the front
  for (;;) {
    const auto eol = find_crlf(text, in);
    if (eol == std::string_view::npos) return std::unexpected("incomplete chunk-size line");
    const auto line = text.substr(in, eol - in);
    if (const auto bad = common::utf8_fault(line))
      return std::unexpected(fmt::format("non-UTF-8 chunk size: {}", bad->description));
    // Chunk extensions (";name=value") are ignored.
    const auto size_text = common::trim_white_space(line.substr(0, line.find(';')));
    std::string parse_error;
    const auto size = parse_hex_u64(size_text, parse_error);
    if (!size) return std::unexpected(fmt::format("invalid chunk size '{}': {}", size_text, parse_error));
    in = eol + 2;
    if (*size == 0) {
      // The last chunk: an empty trailer, or trailer fields up to a blank line.
      const auto rest = text.substr(in);
      // Trailer fields are not parsed, only their closing blank line is looked for.
      if (rest == "\r\n" || rest.find("\r\n\r\n") != std::string_view::npos) return out;
      return std::unexpected("incomplete chunked response trailers");
    }
    // out never passes cap, so the subtraction cannot wrap, whereas out + *size could. Coming
    // first, it also bounds the size before the cast below.
    if (*size > cap - out) return std::unexpected(body_cap_error(cap));
    const std::size_t n = static_cast<std::size_t>(*size);
    const std::size_t left = text.size() - in;
    // left < 2 must come first, or left - 2 would wrap. Comparing n with left - 2 also avoids an
    // overflow in in + n.
    if (left < 2 || left - 2 < n || text.substr(in + n, 2) != "\r\n") return std::unexpected("incomplete chunk data");
    // Writing behind the read position: the size line keeps `out` < `in`.
    std::memmove(body.data() + out, body.data() + in, n);
    out += n;
    in += n + 2;
  }
}

std::expected<HttpOutcome, std::string> parse_http_response(std::span<std::uint8_t> bytes, std::uint64_t cap) {
  auto parsed = parse_response_head(bytes);
  if (!parsed) {
    if (parsed.error() == HeadError::Partial) return std::unexpected("incomplete HTTP response (no header terminator)");
    return std::unexpected(fmt::format("response parse error: {}", head_error_text(parsed.error())));
  }
  const ResponseHead& head = *parsed;
  const std::uint16_t status = head.status;

  if (status >= 300 && status <= 399) {
    // The first Location wins. The whole 3xx range is treated as a redirect, so a 304 without
    // Location is an error too.
    for (const auto& h : head.headers) {
      if (!common::equals_ignore_ascii_case(h.name, "location")) continue;
      if (const auto bad = common::utf8_fault(h.value))
        return std::unexpected(fmt::format("non-UTF-8 Location header: {}", bad->description));
      return Redirect{std::string(h.value)};
    }
    return std::unexpected(fmt::format("HTTP {} redirect without Location header", status));
  }

  const auto body = bytes.subspan(head.length);
  if (status < 200 || status > 299) {
    // The raw bytes after the head, so a chunked error body shows its size lines in the message.
    const std::string text = common::utf8_lossy(as_text(body), kErrorBodyChars);
    if (text.empty()) return std::unexpected(fmt::format("HTTP {}", status));
    return std::unexpected(fmt::format("HTTP {}: {}", status, text));
  }

  std::optional<std::uint64_t> content_length;
  // Runs before the chunked check, so a malformed or oversized Content-Length fails a chunked
  // response as well. Repeated fields are fine while they agree: 10 and 10 pass, 10 and 12
  // conflict.
  for (const auto& h : head.headers) {
    if (!common::equals_ignore_ascii_case(h.name, "content-length")) continue;
    if (common::utf8_fault(h.value)) return std::unexpected("invalid Content-Length header");
    const auto n = common::parse_u64(common::trim_white_space(h.value));
    if (!n) return std::unexpected("invalid Content-Length header");
    if (*n > cap) return std::unexpected(body_cap_error(cap));
    if (content_length && *content_length != *n) return std::unexpected("conflicting Content-Length headers");
    content_length = *n;
  }

  bool chunked = false;
  for (const auto& h : head.headers) {
    if (!common::equals_ignore_ascii_case(h.name, "transfer-encoding") || common::utf8_fault(h.value)) continue;
    std::string_view rest = h.value;
    for (;;) {
      const auto comma = rest.find(',');
      // "gzip, chunked" is tested as "gzip", then "chunked", and the second sets the flag. Without
      // a comma, substr takes the whole rest.
      if (common::equals_ignore_ascii_case(common::trim_white_space(rest.substr(0, comma)), "chunked")) chunked = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Chunked framing decides the length by itself; a Content-Length is not compared with the body
  // here.
  if (chunked) {
    auto decoded = decode_chunked(body, cap);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // The offset stays head.length because the decoded bytes were packed to the start of the body.
    return BodyRange{head.length, *decoded};
  }

  // A short body means the connection closed early, a long one that extra bytes followed; both
  // fail. Without Content-Length the body is whatever came before the close.
  if (content_length && *content_length != body.size())
    return std::unexpected("response body length does not match Content-Length");
  if (body.size() > cap) return std::unexpected(body_cap_error(cap));
  return BodyRange{head.length, body.size()};
}

}  // namespace vesk::config
