/*
 * Checks, byte for byte, how message heads are rewritten on their way through the proxy. The
 * request side parses a client head and rebuilds it for the upstream; the response side checks an
 * upstream head, rewrites it into a buffer supplied by the caller and reports a mode and a length.
 * Tables of cases drive both sides, so covering another rule is mostly a matter of adding a row.
 * The last two tests also call the rewriter directly, to pin its errors for oversized heads and
 * for heads that lack a line ending.
 */
#include "listener/http/forward_head.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::listener::http {
namespace {

// Returns a view of the characters, not a copy, so the string behind it must outlive the span.
std::span<const std::uint8_t> http_forward_head_bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Runs the parser and the builder in sequence. A head that fails to parse records a failure and
// yields an empty string, so the caller's comparison fails too instead of reading an absent
// request. parsed.error() is evaluated on failure alone, because the gtest macro skips the
// streamed part when the check holds.
std::string upstream_head(std::string_view head_text, std::string_view path) {
  auto parsed = parse_request_head(http_forward_head_bytes_of(head_text));
  EXPECT_TRUE(parsed.has_value()) << intake_error_text(parsed.error());
  return parsed ? build_upstream_request_head(*parsed, path) : std::string();
}

TEST(UpstreamRequestHead, DropsHopByHopHeaders) {
  struct Case {
    const char* name;
    std::string head;
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"keep-alive and a custom header named by Connection",
       "GET http://a/x?q HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, X-Custom\r\nKeep-Alive: 5\r\n"
       "X-Custom: 1\r\nProxy-Connection: keep-alive\r\nProxy-Authorization: Basic dTpw\r\nAccept:  */*\r\n\r\n",
       "/x?q", "GET /x?q HTTP/1.1\r\nHost: a\r\nAccept:  */*\r\nConnection: close\r\n\r\n"},
      {"fixed length restated, chunked passed on",
       "POST / HTTP/1.1\r\nContent-Length: 5, 5\r\nX: y\r\n\r\n", "/",
       "POST / HTTP/1.1\r\nX: y\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"},
      {"length 0", "POST / HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "/",
       "POST / HTTP/1.0\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"chunked", "PUT /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "/f",
       "PUT /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"},
      {"upgrade keeps Upgrade though Connection names it",
       "GET ws://a/chat HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Key: k\r\n\r\n",
       "/chat",
       "GET /chat HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nSec-WebSocket-Key: k\r\nConnection: upgrade\r\n\r\n"},
      {"Upgrade without a request to upgrade", "GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", "/",
       "GET / HTTP/1.1\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upstream_head(c.head, c.path), c.want);
  }
}

// Pairs one upstream head with its outcome: want holds either the exact rewritten head or the
// error. mode comes last with a default so that rows expecting Close or an error can leave it out.
struct ResponseCase {
  const char* name;
  std::string head;
  RequestState request;
  std::expected<std::string, ForwardError> want;
  ResponseMode mode = ResponseMode::Close;
};

// The first flag says that the client asked for an upgrade, the second that its request body is
// complete. A 101 needs both: the rows with {false, true} and {true, false} expect Unexpected101.
constexpr RequestState kPlain{false, true};
constexpr RequestState kUpgrade{true, true};

TEST(UpstreamResponseHead, ChecksAndRewritesPerMode) {
  // An interim head gets no Connection line, as the final response still has to follow on the same
  // stream. A 101 loses Content-Length and Transfer-Encoding, since the bytes after it belong to
  // the new protocol and have no HTTP framing. A 403 to an upgrade request is an ordinary final
  // response, so its Upgrade goes and the connection is marked close.
  const std::vector<ResponseCase> cases = {
      {"final response", "HTTP/1.1 200 OK\r\nConnection: keep-alive, X-Hop\r\nKeep-Alive: t=5\r\nX-Hop: 1\r\n"
       "Proxy-Connection: x\r\nUpgrade: h2c\r\nContent-Length: 2\r\n\r\n",
       kPlain, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n"},
      {"status without reason", "HTTP/1.0 404\r\n\r\n", kPlain, "HTTP/1.0 404\r\nConnection: close\r\n\r\n"},
      {"interim", "HTTP/1.1 100 Continue\r\nConnection: keep-alive\r\n\r\n", kPlain,
       "HTTP/1.1 100 Continue\r\n\r\n", ResponseMode::Interim},
      {"switching", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Content-Length: 0\r\nTransfer-Encoding: x\r\nSec-WebSocket-Accept: a\r\n\r\n",
       kUpgrade,
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: a\r\n"
       "Connection: upgrade\r\n\r\n",
       ResponseMode::Switching},
      {"final answer to an upgrade", "HTTP/1.1 403 Forbidden\r\nUpgrade: websocket\r\n\r\n", kUpgrade,
       "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n"},
      {"101 without upgrade request", "HTTP/1.1 101 S\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n",
       kPlain, std::unexpected(ForwardError::Unexpected101)},
      {"101 before the body completed", "HTTP/1.1 101 S\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n",
       RequestState{true, false}, std::unexpected(ForwardError::Unexpected101)},
      {"101 without Connection", "HTTP/1.1 101 S\r\nUpgrade: websocket\r\n\r\n", kUpgrade,
       std::unexpected(ForwardError::Missing101Connection)},
      {"101 without protocol", "HTTP/1.1 101 S\r\nConnection: upgrade\r\n\r\n", kUpgrade,
       std::unexpected(ForwardError::Missing101Upgrade)},
      {"101 bad protocol", "HTTP/1.1 101 S\r\nConnection: upgrade\r\nUpgrade: a/b/c\r\n\r\n", kUpgrade,
       std::unexpected(ForwardError::InvalidUpgradeProtocol)},
      {"HTTP/2 status line", "HTTP/2 200 OK\r\n\r\n", kPlain, std::unexpected(ForwardError::InvalidStatusLine)},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", kPlain, std::unexpected(ForwardError::InvalidStatusLine)},
      {"double space", "HTTP/1.1  200 OK\r\n\r\n", kPlain, std::unexpected(ForwardError::InvalidStatusLine)},
      {"bare LF", "HTTP/1.1 200 OK\nX: y\r\n\r\n", kPlain, std::unexpected(ForwardError::ResponseBareCrLf)},
      {"header without colon", "HTTP/1.1 200 OK\r\nX y\r\n\r\n", kPlain,
       std::unexpected(ForwardError::ResponseHeaderMissingColon)},
      {"bad header name", "HTTP/1.1 200 OK\r\n X: y\r\n\r\n", kPlain,
       std::unexpected(ForwardError::InvalidResponseHeaderName)},
      {"bad Connection token", "HTTP/1.1 200 OK\r\nConnection: a b\r\n\r\n", kPlain,
       std::unexpected(ForwardError::InvalidUpstreamConnection)},
      {"Connection names framing", "HTTP/1.1 200 OK\r\nConnection: Transfer-Encoding\r\n\r\n", kPlain,
       std::unexpected(ForwardError::UpstreamConnectionNamesFramingField)},
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseHeadBytes out{};
    auto r = process_upstream_response_head(http_forward_head_bytes_of(c.head), c.request, out);
    // Comparing the texts makes a mismatch print readable words. The row ends here because r has
    // no mode or length to check.
    if (!c.want) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(forward_error_text(r.error()), forward_error_text(c.want.error()));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << forward_error_text(r.error());
    EXPECT_EQ(r->mode, c.mode);
    // The head is the first r->length bytes of out; the buffer itself is larger.
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(out.data()), r->length), *c.want);
  }
}

TEST(UpstreamResponseHead, FullSizeHeadFitsWithTheAddedLine) {
  const std::string start = "HTTP/1.1 101 S\r\nConnection: upgrade\r\nUpgrade: websocket\r\nX: ";
  // The padding brings the head to exactly kMaxResponseHead; the 4 bytes subtracted are the
  // closing "\r\n\r\n".
  const std::string head = start + std::string(kMaxResponseHead - start.size() - 4, 'v') + "\r\n\r\n";
  ASSERT_EQ(head.size(), kMaxResponseHead);
  ResponseHeadBytes out{};
  auto r = process_upstream_response_head(http_forward_head_bytes_of(head), kUpgrade, out);
  ASSERT_TRUE(r.has_value()) << forward_error_text(r.error());
  // The Connection line taken out and the one added are both 21 bytes long, so the result has the
  // same length as the input.
  EXPECT_EQ(r->length, kMaxResponseHead - std::string_view("Connection: upgrade\r\n").size() + 21);

  // The raw rewrite has no size check of its own input: a head larger than
  // the cap overflows the output buffer and is refused.
  const std::string big = "HTTP/1.1 200 OK\r\nX: " + std::string(kResponseHeadBuffer, 'v') + "\r\n\r\n";
  EXPECT_EQ(rewrite_upstream_response_head(http_forward_head_bytes_of(big), ResponseMode::Close, out).error(),
            ForwardError::RewrittenHeadersTooLarge);
}

// Both inputs stop short of a CRLF, at different places: the first never ends its status line, the
// second ends it but leaves the X field open. The differing errors tell the two apart.
TEST(UpstreamResponseHead, MissingStatusLineAndUnterminatedHeader) {
  ResponseHeadBytes out{};
  EXPECT_EQ(rewrite_upstream_response_head(http_forward_head_bytes_of("HTTP/1.1 200 OK"), ResponseMode::Close, out).error(),
            ForwardError::MissingStatusLine);
  EXPECT_EQ(rewrite_upstream_response_head(http_forward_head_bytes_of("HTTP/1.1 200 OK\r\nX: y"), ResponseMode::Close, out).error(),
            ForwardError::MalformedResponseHeader);
}

}  // namespace
}  // namespace vesk::listener::http
