/*
 * Feeds canned responses to parse_http_response and chunked bodies to decode_chunked, then
 * compares each outcome with an expected text. Both functions work on the caller's writable
 * buffer: the decoder leaves its result at the front of it, and a parsed body is an offset and
 * length into it, so the buffer has to stay alive until the result is read. Flattening outcomes to
 * text lets one table hold bodies, redirects and errors alike.
 */
#include "config/internal_http/http_response.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::config {
namespace {

// Makes a writable copy, because the functions under test take a buffer they may overwrite.
std::vector<std::uint8_t> http_response_bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The outcome as one text: "body:<bytes>", "redirect:<location>" or "error:<text>".
std::string judge(std::string_view response, std::uint64_t cap = kBodyCap) {
  auto bytes = http_response_bytes_of(response);
  const auto outcome = parse_http_response(bytes, cap);
  if (!outcome) return "error:" + outcome.error();
  // The offset counts from the start of bytes, which parsing may have changed, so the body is read
  // from there and not from response.
  if (const auto* body = std::get_if<BodyRange>(&*outcome))
    return "body:" + std::string(reinterpret_cast<const char*>(bytes.data()) + body->offset, body->length);
  return "redirect:" + std::get<Redirect>(*outcome).location;
}

std::string headers(int n) {
  std::string out;
  // headers(64) gives X-0 to X-63, each with its CRLF but without the blank line that ends the
  // head, so the caller adds that itself.
  for (int i = 0; i < n; ++i) out += "X-" + std::to_string(i) + ": v\r\n";
  return out;
}

// Content-Length gives way to chunked coding: with 99 declared and one 3-byte chunk the body is
// still abc. Against a cap of 10, a declared 11 fails as too big although no body follows, so the
// cap is applied before the lengths are compared. Equal duplicate lengths pass, while 5 and 6
// conflict. A 304 counts as a redirect and fails for want of a Location. In the 500 case the stray
// byte and the cut two-byte sequence each become one U+FFFD.
TEST(ParseHttpResponse, CannedResponses) {
  // The 404 case expects only 200 of these 300 bytes in its error, which shows where the quoted
  // body is cut.
  const std::string long_body(300, 'x');
  struct Case {
    const char* name;
    std::string response;
    std::string want;
    // Stands last so that a row may leave it out; the rows that set 10 expect the same number in
    // their error text.
    std::uint64_t cap = kBodyCap;
  };
  const std::vector<Case> cases = {
      {"plain body", "HTTP/1.1 200 OK\r\nServer: t\r\n\r\nhello", "body:hello"},
      {"no reason phrase", "HTTP/1.0 204\r\n\r\n", "body:"},
      {"bare LF line ends", "HTTP/1.1 200 OK\nA: b\n\nhi", "body:hi"},
      {"leading empty lines", "\r\n\r\nHTTP/1.1 200 OK\r\n\r\nx", "body:x"},
      {"content-length matches", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "body:hello"},
      {"content-length blanks and plus", "HTTP/1.1 200 OK\r\ncontent-length:  +5 \r\n\r\nhello", "body:hello"},
      {"equal duplicates", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "body:hello"},
      {"conflicting", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
       "error:conflicting Content-Length headers"},
      {"length mismatch", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello",
       "error:response body length does not match Content-Length"},
      {"invalid length", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", "error:invalid Content-Length header"},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "error:invalid Content-Length header"},
      {"non-UTF-8 length", "HTTP/1.1 200 OK\r\nContent-Length: \xff\r\n\r\n", "error:invalid Content-Length header"},
      {"length over cap", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", "error:response exceeds max body size (10 bytes)",
       10},
      {"body over cap", "HTTP/1.1 200 OK\r\n\r\n0123456789A", "error:response exceeds max body size (10 bytes)", 10},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "body:hello"},
      {"chunked wins over length",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "body:abc"},
      {"chunked extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;a=b\r\nhello\r\n1 \r\n!\r\n0\r\nT: x\r\n\r\n",
       "body:hello!"},
      {"chunked missing final CRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n",
       "error:incomplete chunked response trailers"},
      {"redirect", "HTTP/1.1 302 Found\r\nX: y\r\nlocation: /next\r\n\r\nignored", "redirect:/next"},
      {"first location wins", "HTTP/1.1 301 M\r\nLocation: /a\r\nLocation: /b\r\n\r\n", "redirect:/a"},
      {"304 has no location", "HTTP/1.1 304 Not Modified\r\n\r\n", "error:HTTP 304 redirect without Location header"},
      {"non-UTF-8 location", "HTTP/1.1 302 F\r\nLocation: /\xc3(\r\n\r\n",
       "error:non-UTF-8 Location header: invalid utf-8 sequence of 1 bytes from index 1"},
      {"404 long body", "HTTP/1.1 404 Not Found\r\n\r\n" + long_body, "error:HTTP 404: " + std::string(200, 'x')},
      {"404 empty body", "HTTP/1.1 404 Not Found\r\n\r\n", "error:HTTP 404"},
      {"500 lossy body", "HTTP/1.1 500 E\r\n\r\na\xffz\xe2\x82", "error:HTTP 500: a\xEF\xBF\xBDz\xEF\xBF\xBD"},
      {"100 is not final", "HTTP/1.1 100 Continue\r\n\r\n", "error:HTTP 100"},
      {"no terminator", "HTTP/1.1 200 OK\r\nA: b\r\n", "error:incomplete HTTP response (no header terminator)"},
      {"empty response", "", "error:incomplete HTTP response (no header terminator)"},
      {"HTTP/2 version", "HTTP/2 200 OK\r\n\r\n", "error:response parse error: invalid HTTP version"},
      {"garbage", "hello world\r\n\r\n", "error:response parse error: invalid HTTP version"},
      {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n", "error:response parse error: invalid response status"},
      {"space before colon", "HTTP/1.1 200 OK\r\nA : b\r\n\r\n", "error:response parse error: invalid header name"},
      {"folded header", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", "error:response parse error: invalid header name"},
      {"control in value", "HTTP/1.1 200 OK\r\nA: b\x01\r\n\r\n", "error:response parse error: invalid header value"},
      {"CR without LF", "HTTP/1.1 200 OK\rA: b\r\n\r\n", "error:response parse error: invalid new line"},
      {"64 headers", "HTTP/1.1 200 OK\r\n" + headers(64) + "\r\nok", "body:ok"},
      {"65 headers", "HTTP/1.1 200 OK\r\n" + headers(65) + "\r\nok", "error:response parse error: too many headers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judge(c.response, c.cap), c.want);
  }
}

// Sizes are hexadecimal: A takes ten bytes, and 10000000000000000 is 2^64, one more than 64 bits
// can hold. The extension after the semicolon and the blanks around the size are dropped first, so
// " 1g ;x" is reported as '1g'. In "data without CRLF" the three bytes are present, but d stands
// where the line end must be. A zero chunk alone does not finish the body: the blank line after
// the trailers is required too.
TEST(DecodeChunked, FaultsAndLimits) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // decoded, or "error:<text>"
    std::uint64_t cap = kBodyCap;
  };
  // The cap counts decoded bytes over all chunks: 6 + 5 = 11 fails against 10, while 6 + 4 = 10
  // passes.
  const std::vector<Case> cases = {
      {"several chunks", "2\r\nab\r\nA\r\n0123456789\r\n0\r\n\r\n", "ab0123456789"},
      {"upper-case hex and plus", "+a\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"empty body", "0\r\n\r\n", ""},
      {"trailer fields", "1\r\nx\r\n0\r\nA: 1\r\nB: 2\r\n\r\n", "x"},
      {"no size line", "5", "error:incomplete chunk-size line"},
      {"nothing", "", "error:incomplete chunk-size line"},
      {"empty size", "\r\nab\r\n", "error:invalid chunk size '': cannot parse integer from empty string"},
      {"bad digit", " 1g ;x\r\n", "error:invalid chunk size '1g': invalid digit found in string"},
      {"size overflow", "10000000000000000\r\n", "error:invalid chunk size '10000000000000000': number too large to fit in target type"},
      {"non-UTF-8 size", "\xc0\r\n", "error:non-UTF-8 chunk size: invalid utf-8 sequence of 1 bytes from index 0"},
      {"cut UTF-8 size", "1\xe2\x82\r\n", "error:non-UTF-8 chunk size: incomplete utf-8 byte sequence from index 1"},
      {"short data", "5\r\nabc", "error:incomplete chunk data"},
      {"data without CRLF", "3\r\nabcd\r\n0\r\n\r\n", "error:incomplete chunk data"},
      {"no last chunk", "3\r\nabc\r\n", "error:incomplete chunk-size line"},
      {"trailer without blank line", "0\r\nA: 1\r\n", "error:incomplete chunked response trailers"},
      {"over cap in one chunk", "b\r\n0123456789A\r\n0\r\n\r\n", "error:response exceeds max body size (10 bytes)", 10},
      {"over cap in sum", "6\r\n012345\r\n5\r\n6789A\r\n0\r\n\r\n", "error:response exceeds max body size (10 bytes)",
       10},
      {"exactly the cap", "6\r\n012345\r\n4\r\n6789\r\n0\r\n\r\n", "0123456789", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a fresh buffer, because decoding overwrites it.
    auto bytes = http_response_bytes_of(c.body);
    const auto n = decode_chunked(bytes, c.cap);
    if (!n) {
      EXPECT_EQ("error:" + n.error(), c.want);
    } else {
      // The data of all chunks lies joined at the start of the buffer and n is its length; bytes
      // past n are not part of the body.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), *n), c.want);
    }
  }
}

}  // namespace
}  // namespace vesk::config
