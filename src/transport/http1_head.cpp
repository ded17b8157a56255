/*
 * Parses HTTP/1.x response heads held in memory and reads them from a stream. A cursor walks the
 * bytes once; each grammar step either moves it on or yields an error, which tells bytes that
 * merely ran out from malformed ones. Reading and parsing are separate: the reader only looks for
 * CR LF CR LF, and its caller passes the head it found to the parser. Parsed names and values are
 * views, so the caller's bytes must outlive the result and stay where they are.
 */
#include "transport/http1_head.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/ascii_case.hpp"
#include "common/http_chars.hpp"

namespace asio = boost::asio;

namespace vesk::transport {
namespace {

constexpr std::string_view kTerminator = "\r\n\r\n";

using common::http::is_field_value_byte;
using common::http::is_ows;
using common::http::is_tchar;

// Cursor over the head: each step either advances or reports why not.
class HeadCursor {
 public:
  explicit HeadCursor(std::string_view s) : s_(s) {}

  bool at_end() const noexcept { return pos_ == s_.size(); }
  std::size_t pos() const noexcept { return pos_; }
  // peek and skip do no bounds check, so callers test at_end first.
  char peek() const noexcept { return s_[pos_]; }
  void skip() noexcept { ++pos_; }

  // take_while: the run of bytes that pass `f`.
  template <class F>
  std::string_view take_while(F f) {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && f(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    return s_.substr(start, pos_ - start);
  }

  // line_end: consumes CR LF or LF. Partial at the end, NewLine for a CR
  // not followed by LF; `other` when another byte follows.
  std::expected<bool, Http1HeadError> line_end() {
    if (at_end()) return std::unexpected(Http1HeadError{true, {}});
    if (s_[pos_] == '\n') {
      ++pos_;
      return true;
    }
    // False leaves the cursor where it was, so the caller can parse that same byte as the start of
    // a field.
    if (s_[pos_] != '\r') return false;
    // A CR as the last byte may still get its LF, so it counts as partial, not as a bad line end.
    if (pos_ + 1 == s_.size()) return std::unexpected(Http1HeadError{true, {}});
    if (s_[pos_ + 1] != '\n') return std::unexpected(Http1HeadError{false, "invalid new line"});
    pos_ += 2;
    return true;
  }

  // literal: `lit` next, else `fault` (Partial when the bytes run out).
  std::expected<void, Http1HeadError> literal(std::string_view lit, std::string_view fault) {
    // Compared byte by byte, so a short but matching "HTT" is partial, while "HTX" is a fault at
    // its third byte.
    for (const char c : lit) {
      if (at_end()) return std::unexpected(Http1HeadError{true, {}});
      if (s_[pos_] != c) return std::unexpected(Http1HeadError{false, fault});
      ++pos_;
    }
    return {};
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// The error keeps `text` as a view, so pass a string literal or something else that outlives the
// error.
std::unexpected<Http1HeadError> fault(std::string_view text) { return std::unexpected(Http1HeadError{false, text}); }

// Ends a line whose content must be over: Partial at the end, else `text`.
std::expected<void, Http1HeadError> end_line(HeadCursor& c, std::string_view text) {
  auto end = c.line_end();
  if (!end) return std::unexpected(end.error());
  if (!*end) return fault(text);
  return {};
}

}  // namespace

std::size_t find_head_terminator(std::span<const std::uint8_t> bytes, std::size_t from) noexcept {
  const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::size_t at = s.find(kTerminator, std::min(from, s.size()));
  // Zero can stand for "not found" because a hit gives at least 4: a terminator at offset 10
  // returns 14.
  return at == std::string_view::npos ? 0 : at + kTerminator.size();
}

std::expected<Http1ResponseHead, Http1HeadError> parse_http1_response_head(std::span<const std::uint8_t> bytes) {
  HeadCursor c(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Empty lines before the status line are tolerated (RFC 9112, 2.2).
  for (;;) {
    auto end = c.line_end();
    if (!end) return std::unexpected(end.error());
    if (!*end) break;
  }
  Http1ResponseHead head;
  if (auto ok = c.literal("HTTP/1.", "invalid HTTP version"); !ok) return std::unexpected(ok.error());
  if (c.at_end()) return std::unexpected(Http1HeadError{true, {}});
  if (c.peek() != '0' && c.peek() != '1') return fault("invalid HTTP version");
  c.skip();
  if (auto ok = c.literal(" ", "invalid response status"); !ok) return std::unexpected(ok.error());
  // Exactly three digits: "101" builds up as 1, 10, 101, and the largest value, 999, fits the
  // uint16_t. A fourth digit is neither a space nor a line end, so end_line refuses it below.
  for (int i = 0; i < 3; ++i) {
    if (c.at_end()) return std::unexpected(Http1HeadError{true, {}});
    const char d = c.peek();
    if (d < '0' || d > '9') return fault("invalid response status");
    head.status = static_cast<std::uint16_t>(head.status * 10 + (d - '0'));
    c.skip();
  }
  // The reason phrase may be absent ("HTTP/1.1 101\r\n").
  if (!c.at_end() && c.peek() == ' ') {
    c.skip();
    (void)c.take_while(is_field_value_byte);
  }
  if (auto ok = end_line(c, "invalid response status"); !ok) return std::unexpected(ok.error());
  for (;;) {
    auto end = c.line_end();
    if (!end) return std::unexpected(end.error());
    if (*end) break;
    // Tested after the blank line, so a head with exactly 64 header lines parses and a 65th is the
    // fault.
    if (head.headers.size() == kMaxResponseHeadLines) return fault("too many headers");
    const std::string_view name = c.take_while(is_tchar);
    if (c.at_end()) return std::unexpected(Http1HeadError{true, {}});
    // A blank is not a name byte, so a folded continuation line and "Name :" both fail here.
    if (name.empty() || c.peek() != ':') return fault("invalid header name");
    c.skip();
    (void)c.take_while([](unsigned char b) { return is_ows(static_cast<char>(b)); });
    std::string_view value = c.take_while(is_field_value_byte);
    while (!value.empty() && is_ows(value.back())) value.remove_suffix(1);
    if (auto ok = end_line(c, "invalid header value"); !ok) return std::unexpected(ok.error());
    head.headers.push_back({name, value});
  }
  // Includes any empty lines skipped before the status line.
  head.length = c.pos();
  return head;
}

asio::awaitable<std::expected<ReceivedHead, std::string>> read_http1_response_head(common::ProxyStream& stream) {
  ReceivedHead out;
  out.bytes.reserve(kHeadReadPiece);
  for (;;) {
    // Where the new piece starts. With 512 here the search below resumes at 509, which still
    // catches CR LF CR at 509 to 511 followed by LF at 512.
    const std::size_t before = out.bytes.size();
    // Grow, read into the new tail, then cut back to what arrived. The pointer is taken after the
    // resize because growth can move the buffer.
    out.bytes.resize(before + kHeadReadPiece);
    const std::size_t n = co_await stream.read(asio::buffer(out.bytes.data() + before, kHeadReadPiece));
    out.bytes.resize(before + n);
    // The buffer offered is never empty, so 0 means end of stream; a partly received head is
    // dropped.
    if (n == 0) co_return std::unexpected("connection closed before receiving HTTP response");
    // Three bytes back, so a terminator split across pieces is found.
    out.head_length = find_head_terminator(out.bytes, before < 3 ? 0 : before - 3);
    // Tested before the size limit, so a head completed by the piece that crosses 8192 bytes is
    // still accepted.
    if (out.head_length != 0) co_return out;
    if (out.bytes.size() > kMaxResponseHeadBytes)
      co_return std::unexpected(fmt::format("HTTP response headers exceeded {} bytes", kMaxResponseHeadBytes));
  }
}

// The result points into head.headers and is valid only while that vector lives unchanged.
const Http1Header* find_header(const Http1ResponseHead& head, std::string_view name) noexcept {
  for (const auto& h : head.headers)
    if (common::equals_ignore_ascii_case(h.name, name)) return &h;
  return nullptr;
}

}  // namespace vesk::transport
