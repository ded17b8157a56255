/*
 * Checks request head reading and parsing against tables of literal heads. RequestHeadReader is
 * fed through feed_in_steps, which cuts one text into pieces of several sizes, since the result
 * must not depend on the split. parse_request_head gets whole heads, without the reader in front,
 * so it has to reject bad line ends itself. Its cases mostly pass through req, which builds the
 * head, and run_parse_cases, which compares the outcome.
 */
#include "listener/http/request_head.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::listener::http {
namespace {

std::span<const std::uint8_t> http_request_head_bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using K = IntakeErrorKind;

// feed_in_steps feeds `text` in pieces of `step` bytes and returns the
// head length, 0 when incomplete, or the error.
std::expected<std::size_t, IntakeError> feed_in_steps(std::string_view text, std::size_t step) {
  // One reader has to live across all the pieces, because the length it returns counts from the
  // first byte fed, not from the latest piece.
  RequestHeadReader reader;
  // substr shortens the last piece, so 35 bytes in steps of 3 give eleven full pieces and one of 2
  // bytes. A step of 0 would never advance.
  for (std::size_t i = 0; i < text.size(); i += step) {
    auto r = reader.feed(http_request_head_bytes_of(text.substr(i, step)));
    if (!r) return std::unexpected(r.error());
    // A successful feed holds an empty optional while bytes are still missing. The length includes
    // the closing blank line, so it cannot be 0, which leaves 0 free to mean incomplete.
    if (*r) return **r;
  }
  return 0;
}

// A GET head of exactly `size` bytes (padded by one header's value).
std::string head_of_size(std::size_t size) {
  // The fixed parts take 31 and 4 bytes, so a size of 8192 gets 8157 bytes of padding. A size
  // below 35 would wrap the unsigned subtraction.
  const std::string start = "GET http://a/ HTTP/1.1\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

TEST(RequestHeadReader, FindsTheHeadWhateverTheSplit) {
  const std::string head = "GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n";
  // The bytes after the head contain lone CRs and a lone LF, which are errors inside a head. The
  // reader must not judge them, even when they arrive in the same piece as the blank line, as with
  // step 1024.
  const std::string with_early = head + "\x16\x03\x01\r\rbinary\n";
  for (std::size_t step : {1u, 2u, 3u, 5u, 1024u}) {
    SCOPED_TRACE(step);
    auto r = feed_in_steps(with_early, step);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, head.size());
  }
}

TEST(RequestHeadReader, SizeLimitAndBareLineEnds) {
  struct Case {
    const char* name;
    std::string text;
    std::expected<std::size_t, IntakeErrorKind> want;
  };
  // The limit counts the terminator: 8192 bytes in total pass and one more fails. The incomplete
  // text ends in a CR that is not yet bare, because its LF may come with the next piece.
  const std::vector<Case> cases = {
      {"exactly 8192", head_of_size(8192), 8192u},
      {"8193", head_of_size(8193), std::unexpected(K::HeadersTooLarge)},
      {"no terminator past the cap", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a'),
       std::unexpected(K::HeadersTooLarge)},
      {"bare LF", "GET / HTTP/1.1\nHost: a\r\n\r\n", std::unexpected(K::BareCrLf)},
      {"bare CR", "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", std::unexpected(K::BareCrLf)},
      {"LF first", "\nGET / HTTP/1.1\r\n\r\n", std::unexpected(K::BareCrLf)},
      {"incomplete", "GET / HTTP/1.1\r\nHost: a\r\n\r", 0u},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {1u, 1024u}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      auto r = feed_in_steps(c.text, step);
      // This asks whether a length is expected, not whether it is nonzero, so the incomplete case
      // with its 0 belongs in this branch.
      if (c.want) {
        ASSERT_TRUE(r.has_value()) << intake_error_text(r.error());
        EXPECT_EQ(*r, *c.want);
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.want.error());
      }
    }
  }
}

// For accepted heads the defaults are checked too: a chunked case that gives no length requires
// content_length to be 0 and upgrade to be false.
struct ParseCase {
  const char* name;
  std::string head;
  std::expected<BodyFraming, IntakeErrorKind> want;
  std::uint64_t length = 0;
  bool upgrade = false;
};

// A failed ASSERT returns from this function, so it must return void, and the cases after the
// failing one do not run.
void run_parse_cases(const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_request_head(http_request_head_bytes_of(c.head));
    if (!c.want) {
      ASSERT_FALSE(r.has_value());
      // Compares the error texts, with an empty second member on the expected side, so a detail
      // that shows up in the text fails the case.
      EXPECT_EQ(intake_error_text(r.error()), intake_error_text({c.want.error(), {}}));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << intake_error_text(r.error());
    EXPECT_EQ(r->framing, *c.want);
    EXPECT_EQ(r->content_length, c.length);
    EXPECT_EQ(r->upgrade, c.upgrade);
  }
}

// Each line in headers must bring its own CRLF; the one added last is the blank line that ends the
// head.
std::string req(std::string_view headers, std::string_view line = "POST http://a/ HTTP/1.1") {
  return std::string(line) + "\r\n" + std::string(headers) + "\r\n";
}

// The method is judged as a token, so lower-case connect passes and G(T fails, while the version
// must match in exact case.
TEST(ParseRequestHead, RequestLineAndHeaderLines) {
  // A folded line is not joined to the one before it. It is read as a header whose name starts
  // with a space, hence InvalidHeaderName. Bytes above 0x7F pass in a value but not in the request
  // line.
  run_parse_cases({
      {"plain GET", req("Host: a\r\n", "GET http://a/ HTTP/1.1"), BodyFraming::None},
      {"HTTP/1.0", req("", "GET / HTTP/1.0"), BodyFraming::None},
      {"lower-case method is a token", req("", "connect a:443 HTTP/1.1"), BodyFraming::None},
      {"HTTP/2.0", req("", "GET / HTTP/2.0"), std::unexpected(K::InvalidRequestLine)},
      {"lower-case version", req("", "GET / http/1.1"), std::unexpected(K::InvalidRequestLine)},
      {"two spaces", req("", "GET  / HTTP/1.1"), std::unexpected(K::InvalidRequestLine)},
      {"four parts", req("", "GET / x HTTP/1.1"), std::unexpected(K::InvalidRequestLine)},
      {"method not a token", req("", "G(T / HTTP/1.1"), std::unexpected(K::InvalidRequestLine)},
      {"target with DEL", req("", "GET /\x7F HTTP/1.1"), std::unexpected(K::InvalidRequestLine)},
      {"non-ASCII request line", req("", "GET /\xC3\xA9 HTTP/1.1"), std::unexpected(K::NonAsciiRequestLine)},
      {"missing colon", req("Host a\r\n"), std::unexpected(K::HeaderMissingColon)},
      {"folded line", req("Host: a\r\n continued: x\r\n"), std::unexpected(K::InvalidHeaderName)},
      {"empty name", req(": x\r\n"), std::unexpected(K::InvalidHeaderName)},
      {"space before colon", req("Host : a\r\n"), std::unexpected(K::InvalidHeaderName)},
      {"control in value", req("X: a\x01\r\n"), std::unexpected(K::InvalidHeaderValue)},
      {"obs-text value", req("X: \xC3\xA9\r\n"), BodyFraming::None},
      {"bare CR inside", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", std::unexpected(K::InvalidLineEnding)},
      {"no terminator", "GET / HTTP/1.1\r\n", std::unexpected(K::InvalidLineEnding)},
  });
}

// Repeated lengths pass when all elements agree, across headers and inside a comma list.
// 18446744073709551615 is the largest 64-bit value; one more must fail instead of wrapping to 0. A
// length of 0 still means Fixed, not None.
TEST(ParseRequestHead, ContentLengthAndTransferEncoding) {
  // Codings from several headers form one list in order. Chunked must come last, once and without
  // parameters, in any letter case. An escaped quote does not end a quoted parameter, so only the
  // comma after the closing quote splits the list. A length beside chunked is an error, as the two
  // would frame the body differently.
  run_parse_cases({
      {"length", req("Content-Length: 5\r\n"), BodyFraming::Fixed, 5},
      {"5 and 5, 5", req("Content-Length: 5\r\ncontent-length: 5, 5\r\n"), BodyFraming::Fixed, 5},
      {"length 0", req("Content-Length: 0\r\n"), BodyFraming::Fixed, 0},
      {"5 and 6", req("Content-Length: 5\r\nContent-Length: 6\r\n"),
       std::unexpected(K::ConflictingContentLength)},
      {"plus sign", req("Content-Length: +5\r\n"), std::unexpected(K::InvalidContentLength)},
      {"empty element", req("Content-Length: 5,\r\n"), std::unexpected(K::InvalidContentLength)},
      {"past 64 bits", req("Content-Length: 18446744073709551616\r\n"), std::unexpected(K::InvalidContentLength)},
      {"u64 max", req("Content-Length: 18446744073709551615\r\n"), BodyFraming::Fixed, UINT64_MAX},
      {"chunked", req("Transfer-Encoding: chunked\r\n"), BodyFraming::Chunked},
      {"gzip, chunked", req("Transfer-Encoding: gzip, chunked\r\n"), BodyFraming::Chunked},
      {"split over headers", req("Transfer-Encoding: gzip\r\nTransfer-Encoding: CHUNKED\r\n"), BodyFraming::Chunked},
      {"quoted parameter", req("Transfer-Encoding: gzip;q=\"a\\\"b\", chunked\r\n"), BodyFraming::Chunked},
      {"chunked, gzip", req("Transfer-Encoding: chunked, gzip\r\n"),
       std::unexpected(K::InvalidRequestTransferEncoding)},
      {"chunked, chunked", req("Transfer-Encoding: chunked, chunked\r\n"),
       std::unexpected(K::InvalidRequestTransferEncoding)},
      {"chunked with parameter", req("Transfer-Encoding: chunked;a=b\r\n"),
       std::unexpected(K::InvalidRequestTransferEncoding)},
      {"gzip alone", req("Transfer-Encoding: gzip\r\n"), std::unexpected(K::InvalidRequestTransferEncoding)},
      {"with Content-Length", req("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"),
       std::unexpected(K::TransferEncodingWithContentLength)},
      {"on HTTP/1.0", req("Transfer-Encoding: chunked\r\n", "POST / HTTP/1.0"),
       std::unexpected(K::TransferEncodingOnHttp10)},
      {"empty element", req("Transfer-Encoding: gzip,,chunked\r\n"), std::unexpected(K::InvalidTransferEncoding)},
      {"missing separator", req("Transfer-Encoding: gzip chunked\r\n"), std::unexpected(K::InvalidTransferEncoding)},
      {"empty value", req("Transfer-Encoding:\r\n"), std::unexpected(K::InvalidTransferEncoding)},
      {"parameter without =", req("Transfer-Encoding: gzip;q, chunked\r\n"),
       std::unexpected(K::InvalidTransferEncodingParameter)},
      {"parameter without name", req("Transfer-Encoding: gzip;=1, chunked\r\n"),
       std::unexpected(K::InvalidTransferEncodingParameter)},
      {"empty parameter value", req("Transfer-Encoding: gzip;q=, chunked\r\n"),
       std::unexpected(K::InvalidTransferEncodingParameterValue)},
      {"bad quoted byte", req("Transfer-Encoding: gzip;q=\"a\x01\", chunked\r\n"),
       std::unexpected(K::InvalidHeaderValue)},
      {"backslash in quoted string", req("Transfer-Encoding: gzip;q=\"\\\x7F\", chunked\r\n"),
       std::unexpected(K::InvalidHeaderValue)},
      {"unterminated quote", req("Transfer-Encoding: gzip;q=\"abc\r\n"),
       std::unexpected(K::UnterminatedTransferEncodingQuotedString)},
  });
}

// An upgrade takes both the Connection option and a protocol. The option without a protocol is an
// error, but an Upgrade header without the option is ignored and leaves the flag false.
TEST(ParseRequestHead, ConnectionAndUpgrade) {
  // An upgrade may not announce a body: length 1 and chunked fail, while length 0 passes and stays
  // Fixed. Empty elements in Connection are skipped.
  run_parse_cases({
      {"keep-alive, custom", req("Connection: keep-alive, , X-Custom\r\n"), BodyFraming::None},
      {"not a token", req("Connection: a b\r\n"), std::unexpected(K::InvalidConnection)},
      {"names Host", req("Connection: host\r\n"), std::unexpected(K::ConnectionNamesFramingField)},
      {"names Content-Length", req("Connection: Content-Length\r\n"),
       std::unexpected(K::ConnectionNamesFramingField)},
      {"websocket", req("Connection: Upgrade\r\nUpgrade: websocket\r\n", "GET http://a/ HTTP/1.1"),
       BodyFraming::None, 0, true},
      {"with length 0", req("Connection: upgrade\r\nUpgrade: h2c, x/1\r\nContent-Length: 0\r\n"),
       BodyFraming::Fixed, 0, true},
      {"upgrade on 1.0", req("Connection: upgrade\r\nUpgrade: websocket\r\n", "GET / HTTP/1.0"),
       std::unexpected(K::UpgradeRequiresHttp11)},
      {"upgrade with body", req("Connection: upgrade\r\nUpgrade: websocket\r\nContent-Length: 1\r\n"),
       std::unexpected(K::UpgradeWithBody)},
      {"upgrade chunked", req("Connection: upgrade\r\nUpgrade: websocket\r\nTransfer-Encoding: chunked\r\n"),
       std::unexpected(K::UpgradeWithBody)},
      {"two slashes", req("Connection: upgrade\r\nUpgrade: a/b/c\r\n"), std::unexpected(K::InvalidUpgradeProtocol)},
      {"empty version", req("Connection: upgrade\r\nUpgrade: a/\r\n"), std::unexpected(K::InvalidUpgradeProtocol)},
      {"no protocol", req("Connection: upgrade\r\nUpgrade: , \r\n"), std::unexpected(K::UpgradeMissingProtocol)},
      {"no Upgrade header", req("Connection: upgrade\r\n"), std::unexpected(K::UpgradeMissingProtocol)},
      {"Upgrade without Connection", req("Upgrade: websocket\r\n"), BodyFraming::None},
  });
}

TEST(ParseRequestHead, KeepsHeadersInOrderWithRawLines) {
  const std::string head = "GET http://a/ HTTP/1.1\r\nHost:a\r\nX-A:  v \r\n\r\n";
  auto r = parse_request_head(http_request_head_bytes_of(head));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->target, "http://a/");
  ASSERT_EQ(r->headers.size(), 2u);
  EXPECT_EQ(r->headers[1].name, "X-A");
  // Values keep their surrounding white space, so code that compares them has to trim first.
  EXPECT_EQ(r->headers[1].value, "  v ");
  EXPECT_EQ(r->headers[1].line, "X-A:  v ");
}

}  // namespace
}  // namespace vesk::listener::http
