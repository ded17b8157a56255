// HttpUpgradeLayer over an in-memory pipe: the settings checks, the request
// bytes, the answer's head (split at every size of read) and the leftover
// bytes; the response-head parser's table.
#include "transport/http_upgrade_layer.hpp"

#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "support/async_test.hpp"
#include "support/stream_contract.hpp"
#include "support/stream_pipe.hpp"
#include "transport/http1_head.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using common::TransportError;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Iterators don't convert to a byte, so the braces pick the range constructor and copy the view's
// bytes. A view made from a literal ends at its first NUL, so a text holding one needs an explicit
// length.
std::vector<std::uint8_t> http_upgrade_layer_bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// The server side: reads the request head, then writes `answer` and keeps
// its end open.
asio::awaitable<std::string> answer_with(common::ProxyStream& server, std::string answer) {
  // One byte is read at a time so that nothing behind the blank line is taken: what the client
  // sends after its request stays in the pipe for the test to read. If the client's end closes
  // first, the partial request is returned and no answer is written.
  std::string request;
  std::uint8_t b = 0;
  while (!request.ends_with("\r\n\r\n")) {
    if (co_await server.read(asio::buffer(&b, 1)) == 0) co_return request;
    request.push_back(static_cast<char>(b));
  }
  co_await test::write_all(server, http_upgrade_layer_bytes_of(answer));
  co_return request;
}

// What both sides of one connect saw: the client's outcome and the request head as it reached the
// server.
struct Exchange {
  std::expected<common::BoxedStream, TransportError> result;
  std::string request;
};

class HttpUpgradeLayerTest : public test::AsyncTest {
 protected:
  // Runs connect against a server that answers `answer`; `server_reads`
  // bounds each read of the client.
  Exchange exchange(const HttpUpgradeLayer& layer, std::string answer, std::size_t max_read_chunk = SIZE_MAX) {
    // The second set of options governs what the server writes and the client reads, so the chunk
    // limit cuts up the answer and leaves the request alone.
    auto pipe = test::make_pipe(test::PipeOptions{}, test::PipeOptions{.max_read_chunk = max_read_chunk});
    server_ = std::move(pipe.b);
    // Pipe end and answer are passed as parameters, so they live in the coroutine frame across
    // suspensions. Layer and server may be references because run returns only when the exchange
    // is over.
    auto both = run([](const HttpUpgradeLayer& l, common::BoxedStream c, common::ProxyStream& s,
                       std::string a) -> asio::awaitable<Exchange> {
      // Both sides have to run at the same time: connect waits for an answer that the server
      // writes only after it has read the whole request. One after the other, neither order would
      // finish.
      auto [result, request] = co_await (l.connect(std::move(c)) && answer_with(s, std::move(a)));
      co_return Exchange{std::move(result), std::move(request)};
    }(layer, std::move(pipe.a), *server_, std::move(answer)));
    return both;
  }

  // Kept in the fixture so that the server's end stays open after exchange returns and tests can
  // go on talking over the upgraded stream. The next exchange replaces it.
  std::unique_ptr<test::PipeStream> server_;
};

// With no host set, the request falls back to "Host: localhost", as RequestBytes checks.
const HttpUpgradeLayer kPlain("/up", {}, std::nullopt);

TEST_F(HttpUpgradeLayerTest, RequestBytes) {
  EXPECT_EQ(kPlain.request(), "GET /up HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  // Extra headers as given, after the fixed ones: names keep their case and
  // a Host among them is a second Host line.
  const HttpUpgradeLayer layer("/a?b=c", {{"X-Key", "v 1"}, {"HOST", "other"}, {"empty", ""}}, "vesk.test");
  EXPECT_EQ(layer.request(),
            "GET /a?b=c HTTP/1.1\r\nHost: vesk.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "X-Key: v 1\r\nHOST: other\r\nempty: \r\n\r\n");
  EXPECT_EQ(HttpUpgradeLayer("/", {}, "").request(),
            "GET / HTTP/1.1\r\nHost: \r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");

  // Also checks that connect sends exactly the bytes request() returns, using the layer with extra
  // headers.
  auto ex = exchange(layer, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n");
  ASSERT_TRUE(ex.result) << ex.result.error().display();
  EXPECT_EQ(ex.request, layer.request());
}

// Some cases carry two faults to pin which check comes first: leading slash, path bytes, host,
// number of headers, then the headers one by one. "X-A" with a bad value is reported although the
// next name, "X B", is invalid too, so each header is checked fully before the next.
TEST_F(HttpUpgradeLayerTest, ValidationTextsInOrder) {
  const Headers ok{{"X-A", "b"}};
  Headers many(65, {"X", "y"});
  const struct {
    // Building a layer from bad settings succeeds; the error only shows when connect or validate
    // is called.
    HttpUpgradeLayer layer;
    const char* text;
  } cases[] = {
      {{"up", ok, std::nullopt}, "httpupgrade: path must start with '/'"},
      {{"up x", ok, "h h"}, "httpupgrade: path must start with '/'"},
      {{"/u p", ok, std::nullopt}, "httpupgrade: path contains whitespace or control bytes"},
      {{"/u\x7f", ok, std::nullopt}, "httpupgrade: path contains whitespace or control bytes"},
      {{"/u", ok, "a\tb"}, "httpupgrade: host_header contains whitespace or control bytes"},
      {{"/u", many, "a b"}, "httpupgrade: host_header contains whitespace or control bytes"},
      {{"/u", many, std::nullopt}, "httpupgrade: too many extra headers (65, max 64)"},
      {{"/u", {{"X A", "b"}}, std::nullopt}, "httpupgrade: invalid extra header name X A"},
      {{"/u", {{"", "b"}}, std::nullopt}, "httpupgrade: invalid extra header name "},
      {{"/u", {{"X-A", "b\nc"}, {"X B", "c"}}, std::nullopt}, "httpupgrade: invalid value for extra header X-A"},
      {{"/u", {{"X-A", std::string("b\0c", 3)}}, std::nullopt}, "httpupgrade: invalid value for extra header X-A"},
      {{"/u", {{"X-A", "b\rc"}}, std::nullopt}, "httpupgrade: invalid value for extra header X-A"},
  };
  for (const auto& c : cases) {
    auto pipe = test::make_pipe();
    // Nobody plays the server here, so connect can only come back because it refuses the settings
    // before waiting for an answer.
    auto r = run(c.layer.connect(std::move(pipe.a)));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), TransportError::Kind::Config);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(pipe.b->bytes_written(), 0u);
  }
  // A tab and other bytes are fine in a value; 64 headers are fine.
  EXPECT_TRUE(HttpUpgradeLayer("/u", {{"X-A", "a\tb\x80~"}}, "h").validate());
  // The name holds the punctuation HTTP allows in a token and both ends of the digit and letter
  // ranges. 64 equal names also show that duplicates are accepted.
  EXPECT_TRUE(HttpUpgradeLayer("/u", Headers(64, {"!#$%&'*+-.^_`|~09azAZ", "y"}), "h").validate());
}

TEST_F(HttpUpgradeLayerTest, AnswersTable) {
  // One Upgrade line and 64 "A: b" lines make 65 headers, one too many. A later case cuts the last
  // 6 bytes, which is one "A: b\r\n", and the remaining 64 pass.
  std::string lines_65 = "HTTP/1.1 101 x\r\nUpgrade: y\r\n";
  for (int i = 0; i < 64; ++i) lines_65 += "A: b\r\n";
  // The Upgrade header must be there, in any case, but its value isn't judged, and a bare line
  // feed may end a line. The last answer is 16 + 9000 bytes without a blank line, so the 8192-byte
  // limit stops the client before it meets the end of the stream.
  const struct {
    std::string answer;
    const char* error;  // null: success
  } cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nupgrade: anything\r\n\r\n", nullptr},
      {"HTTP/1.1 101\r\nUPGRADE:\r\n\r\n", nullptr},
      {"HTTP/1.0 101 x\nUpgrade: websocket\r\n\r\n", nullptr},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n", "server returned 101 without Upgrade header"},
      {"HTTP/1.1 200 OK\r\nUpgrade: websocket\r\n\r\n", "server returned 200, expected 101 Switching Protocols"},
      {"HTTP/2.0 101 x\r\n\r\n", "HTTP response parse error: invalid HTTP version"},
      {"HTTP/1.1 1x1 x\r\n\r\n", "HTTP response parse error: invalid response status"},
      {"HTTP/1.1 101 x\r\nBad Name: v\r\n\r\n", "HTTP response parse error: invalid header name"},
      {"HTTP/1.1 101 x\r\nA: v\rw\r\n\r\n", "HTTP response parse error: invalid new line"},
      {"HTTP/1.1 101 x\r\nA: \x01\r\n\r\n", "HTTP response parse error: invalid header value"},
      {lines_65 + "\r\n", "HTTP response parse error: too many headers"},
      {lines_65.substr(0, lines_65.size() - 6) + "\r\n", nullptr},
      {"HTTP/1.1 101 x\r\n", "connection closed before receiving HTTP response"},
      {"HTTP/1.1 101 x\r\n" + std::string(9000, 'a'), "HTTP response headers exceeded 8192 bytes"},
  };
  for (const auto& c : cases) {
    // The server closes after answering, so a short answer meets the end.
    auto pipe = test::make_pipe();
    auto answer = c.answer;
    auto r = run([](common::BoxedStream client, std::unique_ptr<test::PipeStream> server,
                    std::string a) -> asio::awaitable<std::expected<common::BoxedStream, TransportError>> {
      // Returns void so that the && below yields connect's result alone, which is what the outer
      // coroutine returns.
      auto serve = [](std::unique_ptr<test::PipeStream> s, std::string a) -> asio::awaitable<void> {
        (void)co_await answer_with(*s, std::move(a));
        // Without this, the answer that lacks its blank line would leave the client waiting for
        // more bytes.
        co_await s->shutdown();
      };
      co_return co_await (HttpUpgradeLayer("/", {}, std::nullopt).connect(std::move(client)) &&
                          serve(std::move(server), std::move(a)));
    }(std::move(pipe.a), std::move(pipe.b), answer));
    if (!c.error) {
      // The streamed text is evaluated only when the check fails, so error() isn't called on a
      // result that holds a stream.
      EXPECT_TRUE(r) << c.answer << r.error().display();
      continue;
    }
    ASSERT_FALSE(r) << c.answer;
    EXPECT_EQ(r.error().kind(), TransportError::Kind::HttpUpgrade);
    EXPECT_EQ(r.error().text(), c.error) << c.answer;
  }
}

// The head arrives in reads of every size from 1 byte on, so the terminator
// splits at every place; five bytes behind it come back first.
TEST_F(HttpUpgradeLayerTest, HeadSplitAtEveryByteAndLeftover) {
  const std::string head = "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\n\r\n";
  // The head is 56 bytes long. At chunk 56 "hello" arrives on its own, from 57 to 60 part of it
  // comes with the head, and at 61 a single read can take everything.
  for (std::size_t chunk = 1; chunk <= head.size() + 5; ++chunk) {
    auto ex = exchange(kPlain, head + "hello", chunk);
    ASSERT_TRUE(ex.result) << chunk;
    auto& stream = **ex.result;
    // Sent only after connect has returned, so the ten bytes read next cross the seam between
    // leftover and inner stream; a wrong order or a lost byte would show.
    run(test::write_all(*server_, http_upgrade_layer_bytes_of("world")));
    EXPECT_EQ(text_of(run(test::read_exact(stream, 10))), "helloworld") << chunk;
    // Writes reach the server unchanged.
    run(test::write_all(stream, http_upgrade_layer_bytes_of("up")));
    EXPECT_EQ(text_of(run(test::read_exact(*server_, 2))), "up");
  }
  // Leftover in the same piece as the head: an HttpUpgradeStream whose first
  // read returns exactly those bytes; none: the inner stream itself.
  auto ex = exchange(kPlain, head + "12345");
  ASSERT_TRUE(ex.result);
  ASSERT_NE(dynamic_cast<HttpUpgradeStream*>(ex.result->get()), nullptr);
  std::vector<std::uint8_t> buf(64);
  // The buffer has room for 64 bytes, yet the read returns the 5 leftover bytes without waiting
  // for the inner stream, which has nothing to give.
  EXPECT_EQ(run((*ex.result)->read(asio::buffer(buf))), 5u);
  EXPECT_EQ(dynamic_cast<HttpUpgradeStream&>(**ex.result).leftover_size(), 0u);
  auto bare = exchange(kPlain, head);
  ASSERT_TRUE(bare.result);
  EXPECT_NE(dynamic_cast<test::PipeStream*>(bare.result->get()), nullptr);
}

TEST_F(HttpUpgradeLayerTest, StreamFailureIsIo) {
  auto pipe = test::make_pipe();
  // Destroying the server's end makes the stream itself fail, which is reported as Io. An orderly
  // close before the head is complete is an HttpUpgrade error instead, as in AnswersTable.
  pipe.b.reset();
  auto r = run(kPlain.connect(std::move(pipe.a)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TransportError::Kind::Io);
}

TEST(Http1HeadTest, ParsesHeadersAndStopsAtTheBlankLine) {
  // 39 bytes: an empty line before the status line, which is skipped, a value with spaces around
  // it, which are trimmed, an empty value, and 4 bytes behind the head. The length is 35, so it
  // counts the skipped line too.
  const auto bytes = http_upgrade_layer_bytes_of("\r\nHTTP/1.1 101 OK\r\nA:  x y \r\nb:\r\n\r\nrest");
  auto head = parse_http1_response_head(bytes);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 101);
  ASSERT_EQ(head->headers.size(), 2u);
  EXPECT_EQ(head->headers[0].value, "x y");
  EXPECT_EQ(head->length, bytes.size() - 4);
  // The lookup ignores case and returns a pointer into the head's own list, so it must not outlive
  // the head.
  EXPECT_EQ(find_header(*head, "B"), &head->headers[1]);
  // A head that merely stops early is marked partial, which sets it apart from a malformed one.
  EXPECT_TRUE(parse_http1_response_head(http_upgrade_layer_bytes_of("HTTP/1.1 101 OK\r\nA: b\r\n")).error().partial);
  // The result is the offset just behind the blank line, here 35, and 0 means none was found. The
  // last line feed is missing in the next input, so that one gives 0.
  EXPECT_EQ(find_head_terminator(bytes, 0), bytes.size() - 4);
  EXPECT_EQ(find_head_terminator(http_upgrade_layer_bytes_of("ab\r\n\r"), 0), 0u);
}

}  // namespace

// ---- The stream contract: an HttpUpgradeStream with leftover bytes ----

struct HttpUpgradeStreamFactory {
  // The same four bytes go into the stream as leftover and into read_prefix, which names what the
  // stream yields ahead of anything the peer writes. The pipe needs no executor, so the argument
  // is unused.
  static asio::awaitable<test::StreamUnderTest> make(asio::any_io_executor) {
    auto pipe = test::make_pipe();
    test::StreamUnderTest out;
    out.read_prefix = {'l', 'e', 'f', 't'};
    out.stream = std::make_unique<HttpUpgradeStream>(out.read_prefix, std::move(pipe.a));
    out.peer = std::move(pipe.b);
    co_return out;
  }
};

}  // namespace vesk::transport

namespace vesk::test {
// Stands in vesk::test because the macro builds on names that the suite's registration put into
// that namespace.
INSTANTIATE_TYPED_TEST_SUITE_P(HttpUpgradeStream, StreamContract,
                               ::testing::Types<transport::HttpUpgradeStreamFactory>);
}  // namespace vesk::test
