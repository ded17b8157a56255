/*
 * Collects a request head from successive reads and turns it into a ParsedRequest. The reader is
 * fed until it gives a length, and that many bytes from the front of its buffer are what the
 * parser expects. The parser takes the request line, then the header lines, then the body framing,
 * and last the Connection options, which depend on the framing. The first failing step ends the
 * parse with its error kind. The result holds views into the head, so the buffer must outlive it
 * and must not be fed again, since growth could move the bytes.
 */
#include "listener/http/request_head.hpp"

#include <algorithm>

#include "common/parse_int.hpp"
#include "protocol/http1/syntax.hpp"

namespace vesk::listener::http {

using namespace protocol::http1;
namespace {

using K = IntakeErrorKind;

std::unexpected<IntakeError> fail(IntakeErrorKind kind) { return std::unexpected(IntakeError{kind, {}}); }

// An empty string fails, so the gap in "5,,5" is an error, and a sign as in "+5" is refused before
// parse_u64 is called.
bool all_digits(std::string_view s) noexcept {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One transfer-coding of a Transfer-Encoding list.
struct Coding {
  std::string_view name;
  bool has_params = false;
};

void skip_ows(std::string_view& s) noexcept {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
}

// Cuts the longest run of token characters off the front and leaves `s` at the first other byte.
// An empty result means no token was there, which the callers turn into their own error.
std::string_view take_token(std::string_view& s) noexcept {
  std::size_t n = 0;
  while (n < s.size() && is_tchar(static_cast<unsigned char>(s[n]))) ++n;
  const std::string_view t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

// take_quoted_string consumes a quoted-string (RFC 9110, 5.6.4) whose opening
// quote `s` starts with.
std::expected<void, IntakeError> take_quoted_string(std::string_view& s) {
  s.remove_prefix(1);
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.front());
    s.remove_prefix(1);
    if (c == '"') return {};
    // The byte after a backslash is consumed here, so an escaped quote does not end the string. A
    // backslash with nothing after it counts as unterminated.
    if (c == '\\') {
      if (s.empty()) break;
      const auto q = static_cast<unsigned char>(s.front());
      if (!is_field_value_byte(q)) return fail(K::InvalidTransferEncodingQuotedPair);
      s.remove_prefix(1);
      continue;
    }
    const bool qdtext = c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x5B) ||
                        (c >= 0x5D && c <= 0x7E) || c >= 0x80;
    if (!qdtext) return fail(K::InvalidTransferEncodingQuotedString);
  }
  return fail(K::UnterminatedTransferEncodingQuotedString);
}

// parse_transfer_codings appends the codings of one Transfer-Encoding value:
// transfer-coding *( OWS "," OWS transfer-coding ), each a token with
// ";name=value" parameters.
std::expected<void, IntakeError> parse_transfer_codings(std::string_view s, std::vector<Coding>& out) {
  for (;;) {
    skip_ows(s);
    Coding coding{take_token(s), false};
    // A missing name covers an empty header value and the gap in "gzip,,chunked"; unlike
    // Connection, this list allows no empty elements.
    if (coding.name.empty()) return fail(K::InvalidTransferEncoding);
    for (;;) {
      skip_ows(s);
      if (s.empty() || s.front() != ';') break;
      s.remove_prefix(1);
      skip_ows(s);
      // The "=" must follow the name directly, so "a =b" fails although spaces around ";" are
      // accepted.
      if (take_token(s).empty() || s.empty() || s.front() != '=') return fail(K::InvalidTransferEncodingParameter);
      s.remove_prefix(1);
      if (!s.empty() && s.front() == '"') {
        if (auto q = take_quoted_string(s); !q) return std::unexpected(q.error());
      } else if (take_token(s).empty()) {
        return fail(K::InvalidTransferEncodingParameterValue);
      }
      coding.has_params = true;
    }
    out.push_back(coding);
    if (s.empty()) return {};
    if (s.front() != ',') return fail(K::InvalidTransferEncoding);
    s.remove_prefix(1);
  }
}

// Works out how the body is delimited. Lengths from all Content-Length headers and their list
// elements are compared through one `length`: "5, 5" gives 5, while "5, 6" is a conflict, also
// when the values sit in separate headers.
std::expected<void, IntakeError> parse_framing(ParsedRequest& req) {
  std::optional<std::uint64_t> length;
  std::vector<Coding> codings;
  for (const RequestHeader& h : req.headers) {
    if (!equals_ignore_ascii_case(h.name, "content-length")) continue;
    std::optional<IntakeErrorKind> err;
    for_each_list_element(h.value, [&](std::string_view e) {
      auto n = all_digits(e) ? common::parse_u64(e) : std::unexpected(common::ParseIntError::InvalidDigit);
      if (!n) {
        err = K::InvalidContentLength;
      } else if (length && *length != *n) {
        err = K::ConflictingContentLength;
      } else {
        length = *n;
      }
      // Returning false stops the list walk, so `err` keeps the first problem found.
      return !err;
    });
    if (err) return fail(*err);
  }
  for (const RequestHeader& h : req.headers) {
    if (!equals_ignore_ascii_case(h.name, "transfer-encoding")) continue;
    if (auto r = parse_transfer_codings(h.value, codings); !r) return std::unexpected(r.error());
  }
  // With no codings, "Content-Length: 0" still gives Fixed, with length 0; None means that the
  // header was absent.
  if (codings.empty()) {
    req.framing = length ? BodyFraming::Fixed : BodyFraming::None;
    req.content_length = length.value_or(0);
    return {};
  }
  // The two headers could place the end of the body differently, so having both is an error
  // whatever the length says.
  if (length) return fail(K::TransferEncodingWithContentLength);
  if (req.version == "HTTP/1.0") return fail(K::TransferEncodingOnHttp10);
  // RFC 9112, 6.1: chunked once, last, and the message's framing.
  const auto chunked = std::count_if(codings.begin(), codings.end(),
                                     [](const Coding& c) { return equals_ignore_ascii_case(c.name, "chunked"); });
  const Coding& last = codings.back();
  // "gzip, chunked" passes; "chunked, gzip", "chunked, chunked" and "chunked;a=b" all fail.
  if (chunked != 1 || !equals_ignore_ascii_case(last.name, "chunked") || last.has_params)
    return fail(K::InvalidRequestTransferEncoding);
  req.framing = BodyFraming::Chunked;
  return {};
}

// Must run after parse_framing, because the upgrade checks read the framing and length it stored.
// Options from all Connection headers are combined.
std::expected<void, IntakeError> parse_connection(ParsedRequest& req) {
  bool wants_upgrade = false;
  std::optional<IntakeErrorKind> err;
  for (const RequestHeader& h : req.headers) {
    if (!equals_ignore_ascii_case(h.name, "connection")) continue;
    for_each_list_element(h.value, [&](std::string_view e) {
      if (e.empty()) return true;
      if (!is_token(e)) {
        err = K::InvalidConnection;
      } else if (equals_ignore_ascii_case(e, "content-length") || equals_ignore_ascii_case(e, "transfer-encoding") ||
                 equals_ignore_ascii_case(e, "host")) {
        err = K::ConnectionNamesFramingField;
      } else if (equals_ignore_ascii_case(e, "upgrade")) {
        wants_upgrade = true;
      }
      return !err;
    });
    if (err) return fail(*err);
  }
  // Without the "upgrade" option an Upgrade header is not checked at all, and `req.upgrade` stays
  // false.
  if (!wants_upgrade) return {};
  if (req.version != "HTTP/1.1") return fail(K::UpgradeRequiresHttp11);
  // A body length of zero is accepted, so "Content-Length: 0" does not block an upgrade.
  if (req.framing == BodyFraming::Chunked || req.content_length != 0) return fail(K::UpgradeWithBody);
  std::vector<std::string_view> values;
  for (const RequestHeader& h : req.headers)
    if (equals_ignore_ascii_case(h.name, "upgrade")) values.push_back(h.value);
  const auto protocols = count_upgrade_protocols(values);
  if (!protocols) return fail(K::InvalidUpgradeProtocol);
  if (*protocols == 0) return fail(K::UpgradeMissingProtocol);
  req.upgrade = true;
  return {};
}

std::expected<void, IntakeError> parse_request_line(std::string_view line, ParsedRequest& req) {
  if (std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return fail(K::NonAsciiRequestLine);
  const std::size_t s1 = line.find(' ');
  const std::size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
  // Exactly two spaces are required. In "GET /a HTTP/1.1" they are at 3 and 6, giving a target of
  // 6 - 3 - 1 = 2 bytes; a doubled space makes a third and fails.
  if (s2 == std::string_view::npos || line.find(' ', s2 + 1) != std::string_view::npos)
    return fail(K::InvalidRequestLine);
  req.method = line.substr(0, s1);
  req.target = line.substr(s1 + 1, s2 - s1 - 1);
  req.version = line.substr(s2 + 1);
  const bool target_ok =
      !req.target.empty() && std::all_of(req.target.begin(), req.target.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x21 && b <= 0x7E;
      });
  if (!is_token(req.method) || !target_ok || (req.version != "HTTP/1.1" && req.version != "HTTP/1.0"))
    return fail(K::InvalidRequestLine);
  return {};
}

}  // namespace

RequestHeadReader::RequestHeadReader() { buf_.reserve(kRequestHeadInitialCapacity); }

std::expected<std::optional<std::size_t>, IntakeError> RequestHeadReader::feed(std::span<const std::uint8_t> bytes) {
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  // Stepping back 3 bytes catches a split terminator: if 100 bytes ended in CR LF CR and the LF
  // comes next, the search restarts at 97 and returns 101.
  const std::size_t head_end = find_head_end(buf_, searched_ >= 3 ? searched_ - 3 : 0);
  searched_ = buf_.size();
  // Once the head is complete the check stops at its end, which leaves the early bytes out of it.
  const std::size_t check_end = head_end != 0 ? head_end : buf_.size();
  if (first_bare_cr_lf(buf_, checked_, check_end, /*cr_at_end_is_bare=*/false) != std::string_view::npos)
    return fail(K::BareCrLf);
  // A CR ending the bytes so far is checked again once its successor is in.
  checked_ = (check_end > 0 && buf_[check_end - 1] == '\r' && head_end == 0) ? check_end - 1 : check_end;
  if (head_end != 0) {
    // Only the head is measured here, so early bytes in the same read do not count towards the
    // limit.
    if (head_end > kMaxRequestHead) return fail(K::HeadersTooLarge);
    return head_end;
  }
  if (buf_.size() > kMaxRequestHead) return fail(K::HeadersTooLarge);
  return std::nullopt;
}

std::expected<ParsedRequest, IntakeError> parse_request_head(std::span<const std::uint8_t> head) {
  const std::string_view text = as_text(head);
  if (!text.ends_with("\r\n\r\n") ||
      first_bare_cr_lf(head, 0, head.size(), /*cr_at_end_is_bare=*/true) != std::string_view::npos)
    return fail(K::InvalidLineEnding);
  ParsedRequest req;
  // The terminator check above guarantees that this search and those in the loop find a CR LF, and
  // that an empty line ends the loop.
  std::size_t eol = text.find("\r\n");
  if (auto r = parse_request_line(text.substr(0, eol), req); !r) return std::unexpected(r.error());
  for (std::size_t pos = eol + 2;; pos = eol + 2) {
    eol = text.find("\r\n", pos);
    const std::string_view line = text.substr(pos, eol - pos);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail(K::HeaderMissingColon);
    RequestHeader h{line.substr(0, colon), line.substr(colon + 1), line};
    // This also refuses a space before the colon, as in "Host : a", and a folded continuation line
    // that contains a colon.
    if (!is_token(h.name)) return fail(K::InvalidHeaderName);
    if (!std::all_of(h.value.begin(), h.value.end(),
                     [](char c) { return is_field_value_byte(static_cast<unsigned char>(c)); }))
      return fail(K::InvalidHeaderValue);
    req.headers.push_back(h);
  }
  if (auto r = parse_framing(req); !r) return std::unexpected(r.error());
  if (auto r = parse_connection(req); !r) return std::unexpected(r.error());
  return req;
}

// Only the first slash separates name from version; any later one stays in the version part and is
// left to its token check.
bool upgrade_protocol_valid(std::string_view element) noexcept {
  const std::size_t slash = element.find('/');
  if (slash == std::string_view::npos) return is_token(element);
  return is_token(element.substr(0, slash)) && is_token(element.substr(slash + 1));
}

// "h2c, websocket/13" counts 2. A count of 0 means the values held only empty elements or there
// were none, which differs from the empty optional for a malformed one.
std::optional<std::size_t> count_upgrade_protocols(std::span<const std::string_view> values) {
  std::size_t count = 0;
  for (std::string_view v : values) {
    const bool ok = for_each_list_element(v, [&](std::string_view e) {
      if (e.empty()) return true;
      ++count;
      return upgrade_protocol_valid(e);
    });
    if (!ok) return std::nullopt;
  }
  return count;
}

}  // namespace vesk::listener::http
