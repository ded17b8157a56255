#include "config/internal_http/http_response.hpp"

#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "common/ascii_case.hpp"
#include "common/parse_int.hpp"
#include "common/utf8.hpp"
#include "common/unicode_text.hpp"

namespace vesk::config {

namespace {

constexpr std::size_t kErrorBodyChars = 200;

// --- Head -----------------------------------------------------------------

bool is_token_byte(unsigned char b) {
  if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", b) != nullptr && b != 0;
}

// Field content and reason phrase: HTAB, SP, visible ASCII, obs-text.
bool is_text_byte(unsigned char b) { return b == '\t' || (b >= 0x20 && b != 0x7f); }

class HeadReader {
 public:
  explicit HeadReader(std::span<const std::uint8_t> b) : b_(b) {}

  bool at_end() const { return pos_ >= b_.size(); }
  unsigned char peek() const { return b_[pos_]; }
  std::size_t pos() const { return pos_; }
  void advance(std::size_t n = 1) { pos_ += n; }
  std::string_view view(std::size_t from, std::size_t to) const {
    return {reinterpret_cast<const char*>(b_.data()) + from, to - from};
  }

  // line_end: at CRLF or LF, consumes it; true when one was there. A CR
  // not followed by LF is a NewLine error; the end of input is Partial.
  std::expected<bool, HeadError> line_end() {
    if (at_end()) return std::unexpected(HeadError::Partial);
    if (peek() == '\n') {
      advance();
      return true;
    }
    if (peek() != '\r') return false;
    advance();
    if (at_end()) return std::unexpected(HeadError::Partial);
    if (peek() != '\n') return std::unexpected(HeadError::NewLine);
    advance();
    return true;
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

std::expected<void, HeadError> expect_literal(HeadReader& r, std::string_view lit, HeadError err) {
  for (const char c : lit) {
    if (r.at_end()) return std::unexpected(HeadError::Partial);
    if (r.peek() != static_cast<unsigned char>(c)) return std::unexpected(err);
    r.advance();
  }
  return {};
}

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
    if (v > (UINT64_MAX >> 4)) {
      error = std::string(common::fmt_parse_int_error(common::ParseIntError::PosOverflow));
      return std::nullopt;
    }
    v = (v << 4) | static_cast<unsigned>(d);
  }
  return v;
}

std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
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
  return "invalid response";
}

std::expected<ResponseHead, HeadError> parse_response_head(std::span<const std::uint8_t> bytes) {
  HeadReader r(bytes);
  // Empty lines before the status line are tolerated (RFC 9112, 2.2).
  for (;;) {
    if (r.at_end()) return std::unexpected(HeadError::Partial);
    if (r.peek() == '\n') {
      r.advance();
    } else if (r.peek() == '\r') {
      auto end = r.line_end();
      if (!end) return std::unexpected(end.error());
    } else {
      break;
    }
  }
  ResponseHead head;
  if (auto ok = expect_literal(r, "HTTP/1.", HeadError::Version); !ok) return std::unexpected(ok.error());
  if (r.at_end()) return std::unexpected(HeadError::Partial);
  if (r.peek() != '0' && r.peek() != '1') return std::unexpected(HeadError::Version);
  r.advance();
  if (auto ok = expect_literal(r, " ", HeadError::Status); !ok) return std::unexpected(ok.error());
  for (int i = 0; i < 3; ++i) {
    if (r.at_end()) return std::unexpected(HeadError::Partial);
    if (r.peek() < '0' || r.peek() > '9') return std::unexpected(HeadError::Status);
    head.status = static_cast<std::uint16_t>(head.status * 10 + (r.peek() - '0'));
    r.advance();
  }
  // The reason phrase may be absent ("HTTP/1.1 200\r\n").
  auto end = r.line_end();
  if (!end) return std::unexpected(end.error());
  if (!*end) {
    if (r.peek() != ' ') return std::unexpected(HeadError::Status);
    r.advance();
    for (;;) {
      if (r.at_end()) return std::unexpected(HeadError::Partial);
      if (r.peek() == '\r' || r.peek() == '\n') break;
      if (!is_text_byte(r.peek())) return std::unexpected(HeadError::Status);
      r.advance();
    }
    end = r.line_end();
    if (!end) return std::unexpected(end.error());
  }
  for (;;) {
    end = r.line_end();
    if (!end) return std::unexpected(end.error());
    if (*end) break;
    if (head.headers.size() == kMaxResponseHeaders) return std::unexpected(HeadError::TooManyHeaders);
    const std::size_t name_start = r.pos();
    while (!r.at_end() && is_token_byte(r.peek())) r.advance();
    if (r.at_end()) return std::unexpected(HeadError::Partial);
    if (r.peek() != ':' || r.pos() == name_start) return std::unexpected(HeadError::HeaderName);
    const std::size_t name_end = r.pos();
    r.advance();
    while (!r.at_end() && (r.peek() == ' ' || r.peek() == '\t')) r.advance();
    const std::size_t value_start = r.pos();
    for (;;) {
      if (r.at_end()) return std::unexpected(HeadError::Partial);
      if (r.peek() == '\r' || r.peek() == '\n') break;
      if (!is_text_byte(r.peek())) return std::unexpected(HeadError::HeaderValue);
      r.advance();
    }
    std::size_t value_end = r.pos();
    while (value_end > value_start && (bytes[value_end - 1] == ' ' || bytes[value_end - 1] == '\t')) --value_end;
    end = r.line_end();
    if (!end) return std::unexpected(end.error());
    head.headers.push_back({r.view(name_start, name_end), r.view(value_start, value_end)});
  }
  head.length = r.pos();
  return head;
}

std::string body_cap_error(std::uint64_t cap) {
  return fmt::format("response exceeds max body size ({} bytes)", cap);
}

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
      if (rest == "\r\n" || rest.find("\r\n\r\n") != std::string_view::npos) return out;
      return std::unexpected("incomplete chunked response trailers");
    }
    if (*size > cap - out) return std::unexpected(body_cap_error(cap));
    const std::size_t n = static_cast<std::size_t>(*size);
    const std::size_t left = text.size() - in;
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
    const std::string text = common::utf8_lossy(as_text(body), kErrorBodyChars);
    if (text.empty()) return std::unexpected(fmt::format("HTTP {}", status));
    return std::unexpected(fmt::format("HTTP {}: {}", status, text));
  }

  std::optional<std::uint64_t> content_length;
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
      if (common::equals_ignore_ascii_case(common::trim_white_space(rest.substr(0, comma)), "chunked")) chunked = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (chunked) {
    auto decoded = decode_chunked(body, cap);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return BodyRange{head.length, *decoded};
  }

  if (content_length && *content_length != body.size())
    return std::unexpected("response body length does not match Content-Length");
  if (body.size() > cap) return std::unexpected(body_cap_error(cap));
  return BodyRange{head.length, body.size()};
}

}  // namespace vesk::config
