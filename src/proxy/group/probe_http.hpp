// The sans-I/O half of the health probe: reading a test URL and an
// expected-status expression, the exact GET request, and the judgement of
// the answer's status line. health_probe.hpp runs them over a dial.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::proxy {

// The request is formatted into this many bytes; the status line is read
// into that many (bytes beyond it are dropped).
inline constexpr std::size_t kProbeRequestCapacity = 512;
inline constexpr std::size_t kStatusLineCapacity = 1024;

struct TestUrl {
  std::string host;  // name or IP literal, without brackets
  std::string path;  // from the first "/" after the authority on; "/" when absent
  std::uint16_t port = 0;
  bool tls = false;

  friend bool operator==(const TestUrl&, const TestUrl&) = default;
};

// split_test_url reads "http://" or "https://" (case-sensitive) URLs whose
// bytes are all above 0x20 and not 0x7F. Nothing on failure: the caller
// reports "invalid url: {}" with the URL redacted (redact_url).
std::optional<TestUrl> split_test_url(std::string_view url);

// invalid_url_text: "invalid url: {}" with the URL's userinfo and query
// dropped, since a test URL may carry credentials.
std::string invalid_url_text(std::string_view url);

// ExpectedStatus: inclusive (low, high) ranges, never empty.
class ExpectedStatus {
 public:
  using Range = std::pair<std::uint16_t, std::uint16_t>;

  // The default: 200-299.
  ExpectedStatus() : ranges_{{200, 299}} {}
  explicit ExpectedStatus(std::vector<Range> ranges) : ranges_(std::move(ranges)) {}

  bool matches(std::uint16_t status) const noexcept;
  const std::vector<Range>& ranges() const noexcept { return ranges_; }

 private:
  std::vector<Range> ranges_;
};

// parse_expected_status: absent or blank gives the default; otherwise
// comma-separated codes and low-high ranges. Errors: "expected: bad range {}",
// "expected: inverted range {}", "expected: bad code {}" (the piece),
// "expected: empty".
std::expected<ExpectedStatus, std::string> parse_expected_status(std::optional<std::string_view> text);

// format_probe_request writes the GET request for `url` into `out` and
// returns its length; the Host header carries the port only when it is not
// the scheme's default, an IPv6 host without brackets. Nothing when the
// request does not fit ("request too large for buffer").
std::optional<std::size_t> format_probe_request(const TestUrl& url, std::span<char, kProbeRequestCapacity> out);

// StatusLineBuffer collects the status line byte by byte. Bytes past the
// capacity are dropped; the line is complete once it ends in CR LF or fills
// the buffer.
class StatusLineBuffer {
 public:
  // push adds one byte; true once the line is complete.
  bool push(std::uint8_t byte) noexcept;
  bool complete() const noexcept;
  std::string_view line() const noexcept { return {buf_, len_}; }

 private:
  char buf_[kStatusLineCapacity];
  std::size_t len_ = 0;
};

// judge_status_line reads the status from a complete line and checks it:
// "status line not utf-8", "malformed status line: {}", "missing status
// code: {}" (the line, escaped: it comes from the server), "bad status code:
// {}" (the word, escaped), "unexpected status {}". The status on success.
std::expected<std::uint16_t, std::string> judge_status_line(std::string_view line, const ExpectedStatus& expected);

}  // namespace vesk::proxy
