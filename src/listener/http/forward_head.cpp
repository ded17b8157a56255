/*
 * Rewrites the heads that pass between a client and its upstream so that a connection serves one
 * request: the request head is built as a new string, response heads go into a fixed buffer owned
 * by the caller. A response head is first split into views of its lines, with the Connection
 * tokens gathered beside them; the kept lines are then copied in order and a Connection line is
 * added where the mode asks for one. Status and 101 checks run before anything is written. The
 * views point into the received head, which must outlive them and must not overlap the output
 * buffer.
 */
#include "listener/http/forward_head.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "protocol/http1/syntax.hpp"

namespace vesk::listener::http {

using namespace protocol::http1;
namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kConnectionClose = "Connection: close\r\n";
// A longer line here would need the 21 spare bytes of kResponseHeadBuffer raised with it.
constexpr std::string_view kConnectionUpgrade = "Connection: upgrade\r\n";

bool names_header(std::span<const std::string_view> tokens, std::string_view name) noexcept {
  return std::any_of(tokens.begin(), tokens.end(),
                     [&](std::string_view t) { return equals_ignore_ascii_case(t, name); });
}

struct ResponseLine {
  std::string_view name;
  // Everything after the colon, leading blanks included.
  std::string_view value;
  // The line with its CR LF.
  std::string_view bytes;
};

// HeaderScan: the header lines of a response head and its Connection tokens.
struct HeaderScan {
  std::string_view status_line;  // with its CR LF
  std::vector<ResponseLine> lines;
  // Elements of all Connection lines together, so a token also applies to headers that stand
  // before the line it came from.
  std::vector<std::string_view> tokens;
};

// Splits at CR LF up to the empty line or the end of the input; bytes after the empty line are
// ignored. For "X-A: 1\r\n" the line ends at 6, giving name "X-A", value " 1" and 8 raw bytes.
std::expected<HeaderScan, ForwardError> scan_response_head(std::string_view head) {
  HeaderScan scan;
  const std::size_t eol = head.find(kCrlf);
  if (eol == std::string_view::npos) return std::unexpected(ForwardError::MissingStatusLine);
  scan.status_line = head.substr(0, eol + 2);
  std::string_view rest = head.substr(eol + 2);
  while (!rest.empty() && !rest.starts_with(kCrlf)) {
    const std::size_t end = rest.find(kCrlf);
    if (end == std::string_view::npos) return std::unexpected(ForwardError::MalformedResponseHeader);
    const std::string_view line = rest.substr(0, end);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected(ForwardError::ResponseHeaderMissingColon);
    const std::string_view name = line.substr(0, colon);
    // The name is taken up to the colon without trimming, so whitespace before the colon stays
    // part of what is tested here.
    if (!is_token(name)) return std::unexpected(ForwardError::InvalidResponseHeaderName);
    scan.lines.push_back({name, line.substr(colon + 1), rest.substr(0, end + 2)});
    rest.remove_prefix(end + 2);
  }
  // Runs only after every line has been split, so a malformed line anywhere is reported ahead of a
  // bad Connection value.
  for (const ResponseLine& l : scan.lines) {
    if (!equals_ignore_ascii_case(l.name, "connection")) continue;
    std::optional<ForwardError> err;
    for_each_list_element(l.value, [&](std::string_view t) {
      if (t.empty()) return true;
      // A token naming a framing field is an error because dropping that header, as the token
      // asks, would leave the client unable to tell where the body ends.
      if (!is_token(t)) err = ForwardError::InvalidUpstreamConnection;
      else if (equals_ignore_ascii_case(t, "content-length") || equals_ignore_ascii_case(t, "transfer-encoding"))
        err = ForwardError::UpstreamConnectionNamesFramingField;
      else scan.tokens.push_back(t);
      return !err;
    });
    if (err) return std::unexpected(*err);
  }
  return scan;
}

bool drop_response_line(const ResponseLine& l, ResponseMode mode, std::span<const std::string_view> tokens) {
  const bool switching = mode == ResponseMode::Switching;
  if (equals_ignore_ascii_case(l.name, "connection") || equals_ignore_ascii_case(l.name, "proxy-connection") ||
      equals_ignore_ascii_case(l.name, "keep-alive"))
    return true;
  // Decided before the token test: a 101 response carries "Connection: upgrade", which names this
  // very header, and the test below would drop it.
  if (equals_ignore_ascii_case(l.name, "upgrade")) return !switching;
  // After a 101 the connection carries raw bytes, so body framing has no meaning there.
  if (switching &&
      (equals_ignore_ascii_case(l.name, "content-length") || equals_ignore_ascii_case(l.name, "transfer-encoding")))
    return true;
  return names_header(tokens, l.name);
}

// Returns the bytes written, or an error if they do not fit, in which case `out` may hold a
// partial head. Since lines are only dropped or copied and at most 21 bytes added, a terminated
// head of up to 8192 bytes fits in 8213.
std::expected<std::size_t, ForwardError> write_rewritten(const HeaderScan& scan, ResponseMode mode,
                                                         ResponseHeadBytes& out) {
  std::size_t n = 0;
  bool overflow = false;
  auto put = [&](std::string_view s) {
    // `n` never passes out.size(), so the subtraction cannot wrap. The flag is sticky: without it,
    // a short line could still be written after a longer one was skipped.
    if (overflow || s.size() > out.size() - n) {
      overflow = true;
      return;
    }
    std::memcpy(out.data() + n, s.data(), s.size());
    n += s.size();
  };
  put(scan.status_line);
  for (const ResponseLine& l : scan.lines)
    if (!drop_response_line(l, mode, scan.tokens)) put(l.bytes);
  if (mode == ResponseMode::Close) put(kConnectionClose);
  if (mode == ResponseMode::Switching) put(kConnectionUpgrade);
  put(kCrlf);
  if (overflow) return std::unexpected(ForwardError::RewrittenHeadersTooLarge);
  return n;
}

// parse_status_code: "HTTP/1.x" then exactly three digits, split at spaces.
std::optional<std::uint16_t> parse_status_code(std::string_view status_line) {
  std::string_view line = status_line.substr(0, status_line.find(kCrlf));
  const std::size_t s1 = line.find(' ');
  if (s1 == std::string_view::npos) return std::nullopt;
  const std::string_view version = line.substr(0, s1);
  std::string_view code = line.substr(s1 + 1);
  // With no second space, find gives npos and the whole remainder is the code, so "HTTP/1.1 200"
  // passes without a reason phrase. Two spaces after the version give an empty code, which is
  // refused.
  code = code.substr(0, code.find(' '));
  if ((version != "HTTP/1.0" && version != "HTTP/1.1") || code.size() != 3 ||
      !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return static_cast<std::uint16_t>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
}

}  // namespace

// Gathers the Connection tokens first, then applies one `keep` test both to measure and to write
// the head.
std::string build_upstream_request_head(const ParsedRequest& request, std::string_view path) {
  std::vector<std::string_view> tokens;
  for (const RequestHeader& h : request.headers) {
    if (!equals_ignore_ascii_case(h.name, "connection")) continue;
    for_each_list_element(h.value, [&](std::string_view t) {
      if (!t.empty()) tokens.push_back(t);
      return true;
    });
  }
  auto keep = [&](const RequestHeader& h) {
    if (equals_ignore_ascii_case(h.name, "proxy-connection") ||
        equals_ignore_ascii_case(h.name, "proxy-authorization") ||
        equals_ignore_ascii_case(h.name, "content-length") || equals_ignore_ascii_case(h.name, "connection") ||
        equals_ignore_ascii_case(h.name, "keep-alive"))
      return false;
    // Upgrade is settled by the request's flag before the token test, since "Connection: upgrade"
    // names it and would otherwise remove it.
    if (equals_ignore_ascii_case(h.name, "upgrade")) return request.upgrade;
    return !names_header(tokens, h.name);
  };
  // Content-Length lines are dropped and one is written from the parsed number, so repeated lines
  // collapse into one.
  const std::string length_line =
      request.framing == BodyFraming::Fixed ? fmt::format("Content-Length: {}\r\n", request.content_length) : "";
  const std::string_view connection_line = request.upgrade ? kConnectionUpgrade : kConnectionClose;
  // The 4 covers two spaces and a CR LF, the final 2 the empty line: "GET /a HTTP/1.1" needs 3 + 2
  // + 8 + 4 = 17 bytes. This sum must follow the appends below for the reserve to be exact.
  std::size_t size = request.method.size() + path.size() + request.version.size() + 4 + length_line.size() +
                     connection_line.size() + 2;
  for (const RequestHeader& h : request.headers)
    if (keep(h)) size += h.line.size() + 2;
  std::string head;
  head.reserve(size);
  head.append(request.method).append(" ").append(path).append(" ").append(request.version).append(kCrlf);
  for (const RequestHeader& h : request.headers)
    if (keep(h)) head.append(h.line).append(kCrlf);
  head.append(length_line).append(connection_line).append(kCrlf);
  return head;
}

// Trusts the caller's mode and leaves out the status, bare CR or LF and 101 checks.
std::expected<std::size_t, ForwardError> rewrite_upstream_response_head(std::span<const std::uint8_t> head,
                                                                        ResponseMode mode, ResponseHeadBytes& out) {
  auto scan = scan_response_head(as_text(head));
  if (!scan) return std::unexpected(scan.error());
  return write_rewritten(*scan, mode, out);
}

std::expected<ResponseHead, ForwardError> process_upstream_response_head(std::span<const std::uint8_t> head,
                                                                         RequestState request,
                                                                         ResponseHeadBytes& out) {
  // Must come before splitting, which looks for CR LF pairs only and would carry a lone CR or LF
  // inside a line to the client. The head is complete, so a CR at its end is not waiting for its
  // LF.
  if (first_bare_cr_lf(head, 0, head.size(), /*cr_at_end_is_bare=*/true) != std::string_view::npos)
    return std::unexpected(ForwardError::ResponseBareCrLf);
  const std::string_view text = as_text(head);
  const auto status = parse_status_code(text);
  if (!status) return std::unexpected(ForwardError::InvalidStatusLine);
  ResponseMode mode = ResponseMode::Close;
  // Tested before the range because 101 also lies within 100 to 199.
  if (*status == 101) {
    mode = ResponseMode::Switching;
  } else if (*status >= 100 && *status <= 199) {
    mode = ResponseMode::Interim;
  }
  auto scan = scan_response_head(text);
  if (!scan) return std::unexpected(scan.error());
  if (mode == ResponseMode::Switching) {
    // A switch is accepted only if the client asked for it and its request body is finished;
    // otherwise body bytes could be taken for the new protocol.
    if (!request.upgrade_requested || !request.body_complete) return std::unexpected(ForwardError::Unexpected101);
    if (!names_header(scan->tokens, "upgrade")) return std::unexpected(ForwardError::Missing101Connection);
    std::vector<std::string_view> values;
    for (const ResponseLine& l : scan->lines)
      if (equals_ignore_ascii_case(l.name, "upgrade")) values.push_back(l.value);
    // All Upgrade lines are counted together. An empty result means a malformed value, while zero
    // means no protocol was named, and each has its own error.
    const auto protocols = count_upgrade_protocols(values);
    if (!protocols) return std::unexpected(ForwardError::InvalidUpgradeProtocol);
    if (*protocols == 0) return std::unexpected(ForwardError::Missing101Upgrade);
  }
  auto length = write_rewritten(*scan, mode, out);
  if (!length) return std::unexpected(length.error());
  return ResponseHead{mode, *status, *length};
}

}  // namespace vesk::listener::http
