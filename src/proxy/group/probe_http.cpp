/*
 * Turns probe settings into a request and the first line of the answer into a verdict, without
 * touching a socket. split_test_url yields the TestUrl that format_probe_request writes into the
 * caller's buffer. Answer bytes then pass one at a time through StatusLineBuffer, and the finished
 * line goes to judge_status_line with the ranges from parse_expected_status. Bad input comes back
 * as an empty optional or an error text, and only StatusLineBuffer keeps state between calls.
 */
#include "proxy/group/probe_http.hpp"

#include <fmt/format.h>

#include "common/log/escape.hpp"
#include "common/parse_int.hpp"
#include "common/redact_url.hpp"
#include "common/unicode_text.hpp"
#include "common/utf8.hpp"

namespace vesk::proxy {
namespace {

constexpr std::string_view kHttpsScheme = "https://";
constexpr std::string_view kHttpScheme = "http://";
constexpr std::uint16_t kHttpsPort = 443;
constexpr std::uint16_t kHttpPort = 80;

// Trims white space the way the expression is written in the configuration
// (valid UTF-8); other bytes are trimmed of ASCII white space only.
std::string_view trim(std::string_view s) {
  if (common::is_valid_utf8(s)) return common::trim_unicode_space(s);
  constexpr std::string_view kAscii = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(kAscii);
  // An all-blank text must leave here: substr with npos as its start would throw
  // std::out_of_range.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kAscii) - b + 1);
}

// Decodes the code point at the start of valid UTF-8 `s` and its length.
std::pair<char32_t, std::size_t> decode_one(std::string_view s) {
  // `s` must not be empty; words() calls this only while bytes remain.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  const std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. For
  // C2 A0, n is 2, 0xC2 & 0x1F is 0x02, and (0x02 << 6) | 0x20 gives U+00A0.
  char32_t cp = b0 & (0x7F >> n);
  for (std::size_t i = 1; i < n && i < s.size(); ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return {cp, n};
}

// The words of valid UTF-8 `line`, split on Unicode white space; at most `max`.
std::vector<std::string_view> words(std::string_view line, std::size_t max) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // Scanning ends with word number `max`, so with 2 the line "HTTP/1.1 404 Not Found" yields
  // "HTTP/1.1" and "404" and the reason phrase is not looked at. The words borrow `line`.
  while (i < line.size() && out.size() < max) {
    auto [cp, n] = decode_one(line.substr(i));
    if (common::is_unicode_white_space(cp)) {
      i += n;
      continue;
    }
    const std::size_t start = i;
    while (i < line.size()) {
      auto [c, m] = decode_one(line.substr(i));
      if (common::is_unicode_white_space(c)) break;
      i += m;
    }
    out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<TestUrl> split_test_url(std::string_view url) {
  TestUrl out;
  std::string_view rest;
  if (url.starts_with(kHttpsScheme)) {
    out.tls = true;
    out.port = kHttpsPort;
    rest = url.substr(kHttpsScheme.size());
  } else if (url.starts_with(kHttpScheme)) {
    out.port = kHttpPort;
    rest = url.substr(kHttpScheme.size());
  } else {
    return std::nullopt;
  }
  // Host and path go verbatim into the request, where a space or CR LF would split the request
  // line or start another header. The cast matters where char is signed: bytes from 0x80 up would
  // be negative there and fail the test.
  for (char c : rest) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return std::nullopt;
  }
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  out.path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
  if (authority.empty()) return std::nullopt;

  std::optional<std::string_view> port_text;
  // Brackets are handled first because an IPv6 literal has colons of its own: "[::1]:8080" gives
  // host "::1" and port text "8080", whereas a split at the first colon would cut the address.
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = authority.substr(1, close - 1);
    // Anything after "]" that is not ":port" is ignored.
    const std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) port_text = after.substr(1);
  } else {
    const auto colon = authority.find(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  // A written port replaces the scheme's default, and one that does not parse fails the whole URL
  // instead of falling back to that default.
  if (port_text) {
    auto port = common::parse_u16(*port_text);
    if (!port) return std::nullopt;
    out.port = *port;
  }
  return out;
}

std::string invalid_url_text(std::string_view url) { return fmt::format("invalid url: {}", common::redact_url(url)); }

bool ExpectedStatus::matches(std::uint16_t status) const noexcept {
  for (const auto& [lo, hi] : ranges_)
    if (lo <= status && status <= hi) return true;
  return false;
}

std::expected<ExpectedStatus, std::string> parse_expected_status(std::optional<std::string_view> text) {
  if (!text || trim(*text).empty()) return ExpectedStatus{};
  std::vector<ExpectedStatus::Range> ranges;
  std::string_view rest = *text;
  // Each round takes the text up to the next comma: "200, 301-302" becomes (200, 200) and (301,
  // 302). Blank pieces are skipped, so "200,,204" is accepted.
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view piece = trim(rest.substr(0, comma));
    if (!piece.empty()) {
      if (const auto dash = piece.find('-'); dash != std::string_view::npos) {
        auto lo = common::parse_u16(trim(piece.substr(0, dash)));
        auto hi = common::parse_u16(trim(piece.substr(dash + 1)));
        if (!lo || !hi) return std::unexpected(fmt::format("expected: bad range {}", piece));
        if (*lo > *hi) return std::unexpected(fmt::format("expected: inverted range {}", piece));
        ranges.emplace_back(*lo, *hi);
      } else {
        auto code = common::parse_u16(piece);
        if (!code) return std::unexpected(fmt::format("expected: bad code {}", piece));
        ranges.emplace_back(*code, *code);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Reached by text made only of commas and blanks, such as ","; wholly blank text has already
  // returned the default above.
  if (ranges.empty()) return std::unexpected(std::string("expected: empty"));
  return ExpectedStatus(std::move(ranges));
}

std::optional<std::size_t> format_probe_request(const TestUrl& url, std::span<char, kProbeRequestCapacity> out) {
  const bool default_port = url.port == (url.tls ? kHttpsPort : kHttpPort);
  // The leading CR LF ends the Host line, and the closing pair of CR LF ends the headers.
  constexpr std::string_view kTail = "\r\nUser-Agent: tarvo.orvin/0.22.0\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  const auto r = default_port
                     ? fmt::format_to_n(out.data(), out.size(), "GET {} HTTP/1.1\r\nHost: {}{}", url.path, url.host, kTail)
                     : fmt::format_to_n(out.data(), out.size(), "GET {} HTTP/1.1\r\nHost: {}:{}{}", url.path, url.host,
                                        url.port, kTail);
  // format_to_n reports the length the full text would need, not the length written, so a larger
  // value means the request was cut off. Exactly 512 bytes still fits.
  if (r.size > out.size()) return std::nullopt;
  return r.size;
}

bool StatusLineBuffer::push(std::uint8_t byte) noexcept {
  if (len_ < kStatusLineCapacity) buf_[len_++] = static_cast<char>(byte);
  return complete();
}

bool StatusLineBuffer::complete() const noexcept {
  // This looks only at the current end of the line, so a byte pushed after CR LF can make it false
  // again. Callers have to stop at the first true from push.
  return len_ == kStatusLineCapacity || line().ends_with("\r\n");
}

std::expected<std::uint16_t, std::string> judge_status_line(std::string_view line, const ExpectedStatus& expected) {
  // Has to come before words(), whose decoding relies on valid UTF-8. The line's closing CR LF
  // needs no stripping, as it counts as white space there.
  if (!common::is_valid_utf8(line)) return std::unexpected(std::string("status line not utf-8"));
  const auto w = words(line, 2);
  if (w.empty() || !w[0].starts_with("HTTP/"))
    return std::unexpected(fmt::format("malformed status line: {}", common::log::escape_for_log(line)));
  if (w.size() < 2) return std::unexpected(fmt::format("missing status code: {}", common::log::escape_for_log(line)));
  auto status = common::parse_u16(w[1]);
  if (!status) return std::unexpected(fmt::format("bad status code: {}", common::log::escape_for_log(w[1])));
  if (!expected.matches(*status)) return std::unexpected(fmt::format("unexpected status {}", *status));
  return *status;
}

}  // namespace vesk::proxy
