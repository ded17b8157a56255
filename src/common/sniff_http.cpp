#include "common/sniff_http.hpp"

#include <array>
#include <string_view>

#include "common/ascii_case.hpp"
#include "common/bytes/byte_reader.hpp"
#include "common/short_text.hpp"
#include "common/utf8.hpp"

namespace vesk::common {
namespace {

// tchar of RFC 9110, 5.6.2: the bytes of methods and header names.
bool is_token(std::uint8_t c) {
  if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Request-target bytes: visible ASCII and obs-text, no space or control.
bool is_target_byte(std::uint8_t c) { return (c > 0x20 && c != 0x7f); }

// field-value bytes (RFC 9110, 5.5): visible ASCII, space, tab, obs-text.
bool is_value_byte(std::uint8_t c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

enum class Step { Ok, Partial, Invalid };

// Reads a run of bytes that satisfy `pred` (possibly empty).
template <typename Pred>
std::string_view read_while(ByteReader& r, Pred pred) {
  const std::span<const std::uint8_t> rest = r.rest();
  std::size_t n = 0;
  while (n < rest.size() && pred(rest[n])) ++n;
  std::string_view out;
  (void)r.read_bytes(n, out);
  return out;
}

// Reads one expected byte.
Step expect(ByteReader& r, std::uint8_t want) {
  std::uint8_t c;
  if (!r.peek_u8(c)) return Step::Partial;
  if (c != want) return Step::Invalid;
  (void)r.skip(1);
  return Step::Ok;
}

// Reads a line ending: "\r\n" or a bare "\n".
Step expect_newline(ByteReader& r) {
  std::uint8_t c;
  if (!r.peek_u8(c)) return Step::Partial;
  if (c == '\n') {
    (void)r.skip(1);
    return Step::Ok;
  }
  if (c != '\r') return Step::Invalid;
  ByteReader after = r;
  (void)after.skip(1);
  if (Step s = expect(after, '\n'); s != Step::Ok) return s;
  r = after;
  return Step::Ok;
}

// "METHOD SP target SP HTTP/1.x" and its line ending.
Step read_request_line(ByteReader& r) {
  // Empty lines before the request line are tolerated (RFC 9112, 2.2).
  while (expect_newline(r) == Step::Ok) {
  }
  if (read_while(r, is_token).empty()) return r.empty() ? Step::Partial : Step::Invalid;
  if (Step s = expect(r, ' '); s != Step::Ok) return s;
  if (read_while(r, is_target_byte).empty()) return r.empty() ? Step::Partial : Step::Invalid;
  if (Step s = expect(r, ' '); s != Step::Ok) return s;
  for (char c : std::string_view("HTTP/1.")) {
    if (Step s = expect(r, static_cast<std::uint8_t>(c)); s != Step::Ok) return s;
  }
  std::uint8_t minor;
  if (!r.read_u8(minor)) return Step::Partial;
  if (minor != '0' && minor != '1') return Step::Invalid;
  return expect_newline(r);
}

struct Header {
  std::string_view name;
  std::string_view value;
};

// "name: value" and its line ending. A header cut short by the end of the
// input is Partial (only complete lines count); a bad byte anywhere in it,
// even in an unfinished line, is Invalid.
Step read_header(ByteReader& r, Header& h) {
  h.name = read_while(r, is_token);
  if (r.empty()) return Step::Partial;
  if (h.name.empty()) return Step::Invalid;
  if (Step s = expect(r, ':'); s != Step::Ok) return s;
  (void)read_while(r, [](std::uint8_t c) { return c == ' ' || c == '\t'; });
  h.value = read_while(r, is_value_byte);
  return expect_newline(r);
}

// The host part of a Host value: the IPv6 literal inside brackets, else the
// text before the first ':'.
std::optional<std::string_view> host_of(std::string_view value) {
  if (value.starts_with('[')) {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    return value.substr(1, close - 1);
  }
  std::string_view host = value.substr(0, value.find(':'));
  if (host.empty()) return std::nullopt;
  return host;
}

}  // namespace

std::optional<std::string> sniff_http_host(std::span<const std::uint8_t> head) {
  ByteReader r(head);
  if (read_request_line(r) != Step::Ok) return std::nullopt;

  std::array<Header, kSniffMaxHeaders> headers;
  std::size_t count = 0;
  for (;;) {
    const Step end = expect_newline(r);
    if (end == Step::Ok) break;       // the empty line that ends the header block
    if (end == Step::Partial) break;  // more to come: use the headers so far
    if (count == headers.size()) return std::nullopt;  // a header beyond the limit
    Header h;
    const Step s = read_header(r, h);
    if (s == Step::Invalid) return std::nullopt;
    if (s == Step::Partial) break;
    headers[count++] = h;
  }

  for (std::size_t i = 0; i < count; ++i) {
    if (!equals_ignore_ascii_case(headers[i].name, "host")) continue;
    const std::string_view value = headers[i].value;
    if (!is_valid_utf8(value)) return std::nullopt;
    const std::optional<std::string_view> host = host_of(trim_unicode_space(value));
    if (!host) return std::nullopt;
    std::string out;
    push_ascii_lowercase(out, *host);
    return out;
  }
  return std::nullopt;
}

}  // namespace vesk::common
