#include "listener/sniff_http.hpp"

#include <array>
#include <string_view>

#include "common/ascii_case.hpp"
#include "common/bytes/byte_reader.hpp"
#include "common/ip_addr.hpp"
#include "common/short_text.hpp"
#include "common/utf8.hpp"
#include "protocol/http1/syntax.hpp"

namespace vesk::listener {
namespace {

using common::ByteReader;
using protocol::http1::read_while;

// Request-target bytes: visible ASCII and obs-text, no space or control.
bool is_target_byte(std::uint8_t c) { return (c > 0x20 && c != 0x7f); }

enum class Step { Ok, Partial, Invalid };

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
  switch (protocol::http1::take_line_end(r)) {
    case protocol::http1::LineEnd::Ended: return Step::Ok;
    case protocol::http1::LineEnd::Partial: return Step::Partial;
    case protocol::http1::LineEnd::None:
    case protocol::http1::LineEnd::BareCr: break;
  }
  return Step::Invalid;
}

// "METHOD SP target SP HTTP/1.x" and its line ending.
Step read_request_line(ByteReader& r) {
  // Empty lines before the request line are tolerated (RFC 9112, 2.2).
  while (expect_newline(r) == Step::Ok) {
  }
  if (read_while(r, protocol::http1::is_tchar).empty()) return r.empty() ? Step::Partial : Step::Invalid;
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
  h.name = read_while(r, protocol::http1::is_tchar);
  if (r.empty()) return Step::Partial;
  if (h.name.empty()) return Step::Invalid;
  if (Step s = expect(r, ':'); s != Step::Ok) return s;
  (void)read_while(r, [](std::uint8_t c) { return protocol::http1::is_ows(static_cast<char>(c)); });
  h.value = read_while(r, protocol::http1::is_field_value_byte);
  return expect_newline(r);
}

// A name may hold letters, digits, '-', '.', '_' and UTF-8 beyond ASCII
// (an internationalised name); anything else (white space inside "a :80",
// a slash, an '@') cannot name a host and must not become a destination.
bool is_name_text(std::string_view host) {
  for (const unsigned char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c >= 0x80;
    if (!ok) return false;
  }
  return true;
}

// The host part of a Host value: the IPv6 literal inside brackets, else the
// text before the first ':'. Nothing when that is not a host.
std::optional<std::string_view> host_of(std::string_view value) {
  if (value.starts_with('[')) {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    const std::string_view literal = value.substr(1, close - 1);
    if (!common::parse_ipv6_addr(literal)) return std::nullopt;
    return literal;
  }
  std::string_view host = value.substr(0, value.find(':'));
  if (host.empty() || !is_name_text(host)) return std::nullopt;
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
    if (!common::equals_ignore_ascii_case(headers[i].name, "host")) continue;
    const std::string_view value = headers[i].value;
    if (!common::is_valid_utf8(value)) return std::nullopt;
    const std::optional<std::string_view> host = host_of(common::trim_unicode_space(value));
    if (!host) return std::nullopt;
    std::string out;
    common::push_ascii_lowercase(out, *host);
    return out;
  }
  return std::nullopt;
}

}  // namespace vesk::listener
