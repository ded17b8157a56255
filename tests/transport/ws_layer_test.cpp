// WsLayer and WsStream over an in-memory pipe, against a scripted server
// whose frames go through WsConnection in the server role: the request
// bytes, the answer's checks, framing faults and caps, Ping, Close, and the
// stream contract.
#include "transport/ws_layer.hpp"

#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/bytes/base64.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/stream_contract.hpp"
#include "support/stream_pipe.hpp"
#include "transport/ws_frame.hpp"
#include "transport/ws_stream.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using common::IoError;
using common::IoErrorKind;
using common::TransportError;

std::vector<std::uint8_t> ws_layer_bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Reads one byte at a time up to the blank line, so nothing behind the request head is taken from
// the pipe; what follows belongs to the frame reader. If the stream ends early, the part read so
// far is returned.
asio::awaitable<std::string> read_request(common::ProxyStream& s) {
  std::string request;
  std::uint8_t b = 0;
  while (!request.ends_with("\r\n\r\n")) {
    if (co_await s.read(asio::buffer(&b, 1)) == 0) co_return request;
    request.push_back(static_cast<char>(b));
  }
  co_return request;
}

// Finds a header by its exact spelling at the start of a line, because the search includes the
// line break before it. Spelling matters: the layer sends "Host" as such but many custom names in
// lower case. A missing header gives an empty string.
std::string ws_layer_header_of(const std::string& request, std::string_view name) {
  const auto at = request.find("\r\n" + std::string(name) + ": ");
  if (at == std::string::npos) return {};
  // Skips the line break (2), the name and ": " (2). For "Host" the value starts 4 + 4 = 8
  // characters after the match.
  const auto from = at + 4 + name.size();
  return request.substr(from, request.find("\r\n", from) - from);
}

// A 101 answer to `request`, with `extra` header lines.
std::string accept_answer(const std::string& request, std::string_view extra = "") {
  // The accept value depends on the request's key, so the request has to be read before an answer
  // can be made. `extra` must bring its own line ends, since the last "\r\n" is the blank line
  // that closes the head.
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         ws_accept_value(ws_layer_header_of(request, "Sec-WebSocket-Key")) + "\r\n" + std::string(extra) + "\r\n";
}

// A 101 answer that names the subprotocol the request asked for, as servers
// that take early data in that header do.
std::string echo_answer(const std::string& request) {
  // A request without the header must get an answer without it, because the client refuses a
  // subprotocol it did not ask for.
  const std::string asked = ws_layer_header_of(request, "Sec-WebSocket-Protocol");
  return accept_answer(request, asked.empty() ? "" : "Sec-WebSocket-Protocol: " + asked + "\r\n");
}

// WsLayer::create refuses a configuration without host_header, so one is set here. Early data
// stays off until a test sets max_early_data.
WsConfig config(std::string path = "/ws") {
  WsConfig c;
  c.path = std::move(path);
  c.host_header = "vesk.test";
  return c;
}

// Both ends after a handshake. The server's pipe has one owner at a time: open() moves it from
// server_pipe into server when the client succeeded.
struct WsLayerSession {
  std::expected<common::BoxedStream, TransportError> client;
  std::string request;
  std::unique_ptr<test::PipeStream> server_pipe;  // when the answer was not 101
  std::unique_ptr<WsConnection> server;           // the far end after a 101
};

// Runs a whole handshake against a scripted server. open() takes any answer function, so it can
// also play a faulty server; open_ok() sends the correct 101 answer and expects the client to
// accept it.
class WsLayerTest : public test::AsyncTest {
 protected:
  // connect through `layer`; the server answers what `answer(request)`
  // returns, then `after` raw bytes.
  template <class Answer>
  WsLayerSession open(const WsLayer& layer, Answer answer, std::string after = "") {
    auto pipe = test::make_pipe();
    WsLayerSession s;
    s.server_pipe = std::move(pipe.b);
    auto serve = [&]() -> asio::awaitable<void> {
      s.request = co_await read_request(*s.server_pipe);
      // `after` goes out in the same write as the answer, so frames can sit right behind the head,
      // where the client must pass them on to its frame reader.
      co_await test::write_all(*s.server_pipe, ws_layer_bytes_of(answer(s.request) + after));
    };
    // The && waits for both sides, and as serve() returns nothing the result is connect's alone.
    // The lambda object is a temporary that lives until run returns; the coroutine needs that,
    // because its captures are stored there.
    s.client = run([&]() -> asio::awaitable<std::expected<common::BoxedStream, TransportError>> {
      co_return co_await (layer.connect(std::move(pipe.a)) && serve());
    }());
    // read_request stopped at the blank line, so the server side starts with no leftover bytes.
    if (s.client) s.server = std::make_unique<WsConnection>(std::move(s.server_pipe), std::span<const std::uint8_t>{}, WsRole::Server);
    return s;
  }
  // An ASSERT cannot be used here, because it returns without a value. Tests that go on to use the
  // stream assert s.client themselves.
  WsLayerSession open_ok(const WsLayer& layer, std::string after = "") {
    auto s = open(layer, [](const std::string& r) { return accept_answer(r); }, std::move(after));
    EXPECT_TRUE(s.client) << s.client.error().display();
    return s;
  }
};

std::shared_ptr<const WsLayer> ws_layer_of(WsConfig c, common::crypto::RandomSource& random = common::crypto::system_random()) {
  auto l = WsLayer::create(std::move(c), random);
  EXPECT_TRUE(l) << l.error().display();
  return *l;
}

// Pins the order and spelling of the request head. The fixed handshake headers come first, custom
// names go out in lower case except Origin and the subprotocol header, and the extra HOST gives
// way to host_header.
TEST_F(WsLayerTest, GoldenRequestBytes) {
  common::crypto::SeededRandom random(7);
  // The query is sent as written and does not switch on early data, since max_early_data is not
  // set: connect sends the request at once.
  auto c = config("/path?ed=2048");
  c.extra_headers = {{"User-Agent", "Agent/1"}, {"origin", "https://o"}, {"X-Custom", "v"},
                     {"HOST", "dropped"}, {"sec-websocket-protocol", "chat"}};
  auto layer = ws_layer_of(c, random);
  // The request asks for "chat", so the answer has to name it, or the client would fail with
  // "Server sent no subprotocol".
  auto s = open(*layer, [](const std::string& r) { return accept_answer(r, "Sec-WebSocket-Protocol: chat\r\n"); });
  ASSERT_TRUE(s.client) << s.client.error().display();
  EXPECT_EQ(s.request,
            "GET /path?ed=2048 HTTP/1.1\r\n"
            "Host: vesk.test\r\n"
            "Connection: Upgrade\r\n"
            "Upgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: 8Z7juWVCmETklq8wDtbLDQ==\r\n"
            "user-agent: Agent/1\r\n"
            "Origin: https://o\r\n"
            "x-custom: v\r\n"
            "Sec-WebSocket-Protocol: chat\r\n"
            "\r\n");
  // The key is 16 bytes from the layer's random source.
  common::crypto::SeededRandom again(7);
  // A second source with the same seed repeats the same bytes, so the comparison holds as long as
  // the layer draws nothing before the key.
  std::array<std::uint8_t, 16> key{};
  again.fill(key);
  EXPECT_EQ(ws_layer_header_of(s.request, "Sec-WebSocket-Key"), common::base64_encode(key));
  // An empty path still sends "/"; a query alone follows "/".
  std::array<std::uint8_t, 16> zero{};
  EXPECT_TRUE(build_ws_request("ws://h", "h", {}, std::nullopt, zero)->bytes.starts_with("GET / HTTP/1.1\r\n"));
  EXPECT_TRUE(build_ws_request("ws://h?a=1", "h", {}, std::nullopt, zero)->bytes.starts_with("GET /?a=1 HTTP/1.1\r\n"));
}

// Configuration faults come out of create, before a stream is involved. The last part covers a
// conflict that is settled with a warning instead of an error.
TEST_F(WsLayerTest, CreateChecks) {
  auto no_host = config();
  no_host.host_header.reset();
  no_host.extra_headers = {{"Host", "a"}};
  auto r = WsLayer::create(no_host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TransportError::Kind::Config);
  EXPECT_EQ(r.error().text(), "ws: host_header must be set; fall back to the proxy server address in the config layer");

  const struct {
    WsHeaders headers;
    std::string path;
    std::optional<std::string> early_name;
    const char* text;
  } cases[] = {
      {{{"Bad Name", "v"}}, "/", std::nullopt, "ws: invalid request config: invalid HTTP header name"},
      {{{"X", "a\nb"}}, "/", std::nullopt, "ws: invalid request config: failed to parse header value"},
      {{}, "/a b", std::nullopt, "ws: invalid request config: invalid uri character"},
      {{}, "/", "bad name", "ws: invalid request config: invalid HTTP header name"},
  };
  for (const auto& c : cases) {
    auto cfg = config(c.path);
    cfg.extra_headers = c.headers;
    cfg.early_data_header_name = c.early_name;
    // Needed by the row with the bad early-data name, which would pass with early data off, as the
    // check after the loop shows.
    cfg.max_early_data = 10;
    auto e = WsLayer::create(cfg);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().text(), c.text);
  }
  // The early-data name is only checked when early data is on.
  auto off = config();
  off.early_data_header_name = "bad name";
  EXPECT_TRUE(WsLayer::create(off));

  test::LogCapture log("warn");
  auto both = config();
  // Both entries are dropped, whatever their spelling, with one warning for the pair: the event
  // list is compared as a whole.
  both.extra_headers = {{"HOST", "a"}, {"host", "c"}};
  auto layer = ws_layer_of(both);
  EXPECT_EQ(log.events(), std::vector<std::string>{
                              "WARN vesk_transport::ws: ws: both host_header and extra_headers[\"Host\"] are set; "
                              "host_header wins (extra Host entry dropped)"});
  auto s = open_ok(*layer);
  EXPECT_EQ(ws_layer_header_of(s.request, "Host"), "vesk.test");
  // Custom names are sent in lower case, so this spelling would reveal an extra entry that got
  // through; the layer's own "Host: " does not match it.
  EXPECT_EQ(s.request.find("host: "), std::string::npos);
}

// Most failing rows spoil one property of a good answer, so the text tells which check fired. A
// null error marks the rows that must succeed.
TEST_F(WsLayerTest, AnswerChecks) {
  // RFC 6455's own example.
  EXPECT_EQ(ws_accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  auto subprotocol = [](std::string value) {
    return [value](const std::string& r) { return accept_answer(r, "Sec-WebSocket-Protocol: " + value + "\r\n"); };
  };
  using Answer = std::function<std::string(const std::string&)>;
  const struct {
    std::optional<std::string> requested;
    Answer answer;
    const char* error;  // null: success
  } cases[] = {
      {std::nullopt, [](const std::string& r) { return accept_answer(r); }, nullptr},
      {"chat", subprotocol("chat"), nullptr},
      {"chat", [](const std::string& r) { return accept_answer(r); }, "Server sent no subprotocol"},
      {"chat", subprotocol("other"), "Server sent an invalid subprotocol"},
      {std::nullopt, subprotocol("chat"), "Server sent a subprotocol but none was requested"},
      {std::nullopt, [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\n\r\n"); }, "HTTP error: 200"},
      {std::nullopt,
       [](const std::string& r) {
         return "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: x" +
                ws_layer_header_of(r, "Sec-WebSocket-Key") + "\r\n\r\n";
       },
       "Key mismatch in \"Sec-WebSocket-Accept\" header"},
      {std::nullopt,
       [](const std::string& r) {
         std::string a = accept_answer(r);
         // The 18 characters are "Upgrade: websocket" without the line break, so the head stays
         // well formed.
         return a.replace(a.find("Upgrade: websocket"), 18, "Upgrade: h2c");
       },
       "No \"Upgrade: websocket\" header"},
      {std::nullopt,
       [](const std::string& r) {
         std::string a = accept_answer(r);
         // Likewise 19 characters for "Connection: Upgrade". The Upgrade header stays in place, so
         // it is the Connection check that has to fail.
         return a.replace(a.find("Connection: Upgrade"), 19, "Connection: close");
       },
       "No \"Connection: upgrade\" header"},
  };
  for (const auto& c : cases) {
    auto cfg = config();
    // The layer learns the wanted subprotocol from this extra header and holds the answer to it.
    if (c.requested) cfg.extra_headers = {{"Sec-WebSocket-Protocol", *c.requested}};
    auto s = open(*ws_layer_of(cfg), c.answer);
    if (!c.error) {
      EXPECT_TRUE(s.client) << s.client.error().display();
      continue;
    }
    ASSERT_FALSE(s.client) << c.error;
    EXPECT_EQ(s.client.error().kind(), TransportError::Kind::WebSocket);
    EXPECT_EQ(s.client.error().text(), c.error);
  }
}

TEST_F(WsLayerTest, StreamFailureIsIo) {
  auto pipe = test::make_pipe();
  // With the far end gone the exchange fails at the stream itself. Callers can tell that from a
  // bad answer by the kind: Io, not WebSocket.
  pipe.b.reset();
  auto r = run(ws_layer_of(config())->connect(std::move(pipe.a)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TransportError::Kind::Io);
}

// A peer that takes the request and never answers: the handshake ends by
// its time-out, shortened here, with the production text.
TEST_F(WsLayerTest, UpgradeTimesOutAgainstASilentPeer) {
  using namespace std::chrono_literals;
  auto layer = WsLayer::create(config(), common::crypto::system_random(), 50ms);
  ASSERT_TRUE(layer);
  auto pipe = test::make_pipe();
  std::string request;
  const auto started = std::chrono::steady_clock::now();
  auto r = run([&]() -> asio::awaitable<std::expected<common::BoxedStream, TransportError>> {
    // The server end stays open and silent after reading, so the client waits for an answer
    // instead of seeing the end of the stream.
    auto take_request = [&]() -> asio::awaitable<void> { request = co_await read_request(*pipe.b); };
    co_return co_await ((*layer)->connect(std::move(pipe.a)) && take_request());
  }());
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(request.ends_with("\r\n\r\n"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TransportError::Kind::WebSocket);
  EXPECT_EQ(r.error().text(), "ws upgrade timed out after 10s");
  // The lower bound shows that the time-out was really waited for; the upper one, well under 10 s,
  // that the shortened limit was used.
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, 5s);
}

// A raw server frame (unmasked unless `mask`).
std::string ws_layer_frame(std::uint8_t first, std::string_view payload, bool mask = false) {
  // `first` is the whole first byte of the frame: FIN, the reserved bits and the opcode. The head
  // writer fills in the length and the mask key, and the first byte is then patched so that
  // illegal frames can be made too.
  std::array<std::uint8_t, kWsMaxFrameHead> head{};
  WsFrameHead h{.fin = (first & 0x80) != 0, .opcode = static_cast<WsOpcode>(first & 0x0F), .mask = std::nullopt,
                .length = payload.size(), .size = 0};
  if (mask) h.mask = std::array<std::uint8_t, 4>{1, 2, 3, 4};
  const std::size_t n = write_ws_frame_head(h, head);
  std::string out(reinterpret_cast<const char*>(head.data()), n);
  std::string body(payload);
  if (h.mask) ws_mask_copy(ws_layer_bytes_of(payload), reinterpret_cast<std::uint8_t*>(body.data()), *h.mask, 0);
  // Puts back the reserved bits, which the head above was not given. For 0xC2 the writer is told
  // FIN and opcode 2, which is 0x82, and the OR with 0xC2 restores bit 0x40.
  out[0] = static_cast<char>(first | (out[0] & 0x0F));
  return out + body;
}

// 0x82 is a whole binary message, 0x02 opens a fragmented one and 0x80 ends it, 0x8A is a Pong and
// 0x88 a Close. The Pong stands between two fragments and must not end their message.
TEST_F(WsLayerTest, ReadsBinaryPiecesSkipsEmptyAndEndsAtClose) {
  // Leftover right behind the head, a fragmented message, an empty one, a
  // Pong, then Close; bytes after Close are not read.
  const std::string frames = ws_layer_frame(0x82, "ab") + ws_layer_frame(0x02, "cd") + ws_layer_frame(0x8A, "") + ws_layer_frame(0x80, "ef") +
                             ws_layer_frame(0x82, "") + ws_layer_frame(0x82, "gh") + ws_layer_frame(0x88, "") + ws_layer_frame(0x82, "zz");
  auto s = open_ok(*ws_layer_of(config()), frames);
  ASSERT_TRUE(s.client);
  // With room for one byte, a two-byte payload takes two reads, so the stream has to remember its
  // place in a frame between calls.
  std::vector<std::uint8_t> buf(1);
  std::string got;
  for (;;) {
    // Zero means the end of the stream, so read must skip the empty message instead of returning
    // its length; otherwise the loop would stop before "gh".
    const std::size_t n = run((*s.client)->read(asio::buffer(buf)));
    if (n == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  EXPECT_EQ(got, "abcdefgh");
  EXPECT_EQ(run((*s.client)->read(asio::buffer(buf))), 0u);
}

// Big messages between small ones, read through buffers of every size: the
// heads read on their own after a big frame and the payloads read straight
// into the caller's buffer lose and reorder nothing.
TEST_F(WsLayerTest, MixedMessageSizesReadThroughAnyBuffer) {
  // The sizes cover the three length encodings of a frame head: up to 125 in the second byte
  // itself, up to 65535 in two further bytes, and from 65536 in eight. They add up to 188312
  // bytes, so the largest buffer, 200000, has room for all of them.
  const std::vector<std::size_t> sizes = {20000, 3, 70000, 0, 16384, 16383, 5, 65536, 1};
  std::vector<std::uint8_t> all;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto m = test::pattern_bytes(sizes[i], static_cast<std::uint8_t>(i + 1));
    all.insert(all.end(), m.begin(), m.end());
  }
  for (const std::size_t buf_size : {1ul, 7ul, 4096ul, 65536ul, 200000ul}) {
    auto s = open_ok(*ws_layer_of(config()));
    ASSERT_TRUE(s.client);
    WsStream server(std::move(s.server));
    // Runs beside the reader, which returns once shutdown has ended the stream. Each write has to
    // take all n bytes; a short one would show up in the comparison below.
    auto send = [&]() -> asio::awaitable<void> {
      std::size_t at = 0;
      for (const std::size_t n : sizes) {
        co_await server.write(asio::buffer(all.data() + at, n));
        at += n;
      }
      co_await server.shutdown();
    };
    const auto got = run([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
      co_return co_await (send() && test::read_to_end(**s.client, buf_size));
    }());
    EXPECT_EQ(got, all) << buf_size;
  }
  // The masking XOR, against a byte-wise one, at every key offset and across
  // the word and block boundaries.
  const std::array<std::uint8_t, 4> key{0x12, 0x34, 0x56, 0x78};
  const auto src = test::pattern_bytes(100, 9);
  // The key repeats every 4 bytes, so offsets 0 to 3 cover its positions. With offset 2, byte 3 is
  // XORed with key[(2 + 3) % 4], which is key[1], 0x34.
  for (std::uint64_t offset = 0; offset < 4; ++offset) {
    for (std::size_t n = 0; n <= src.size(); ++n) {
      std::vector<std::uint8_t> dst(n);
      ws_mask_copy(std::span(src.data(), n), dst.data(), key, offset);
      std::vector<std::uint8_t> in_place(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(n));
      // Source and destination are the same memory here, and the result must equal the one made in
      // a separate buffer.
      ws_mask_copy(in_place, in_place.data(), key, offset);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(dst[i], src[i] ^ key[(offset + i) % 4]) << offset << " " << n;
      EXPECT_EQ(in_place, dst);
    }
  }
}

// A text frame is valid WebSocket that this stream does not carry, hence InvalidData; breaches of
// the protocol come as Other. In the raw heads 0x7f announces an eight-byte length: 0x100001 is
// 1048577, one over the frame cap, and a set top bit makes the length invalid.
TEST_F(WsLayerTest, ReadFaults) {
  const struct {
    std::string frames;
    IoErrorKind kind;
    const char* text;
  } cases[] = {
      {ws_layer_frame(0x81, "hi"), IoErrorKind::InvalidData, "ws: unexpected text frame"},
      {ws_layer_frame(0x82, "x", true), IoErrorKind::Other, "WebSocket protocol error: received a masked frame from the server"},
      {ws_layer_frame(0x80, "x"), IoErrorKind::Other, "WebSocket protocol error: continuation frame but nothing to continue"},
      {ws_layer_frame(0x02, "x") + ws_layer_frame(0x82, "y"), IoErrorKind::Other, "WebSocket protocol error: expected a continuation frame"},
      {ws_layer_frame(0xC2, "x"), IoErrorKind::Other, "WebSocket protocol error: reserved bits are non-zero"},
      {ws_layer_frame(0x83, "x"), IoErrorKind::Other, "WebSocket protocol error: unknown opcode 3"},
      {ws_layer_frame(0x09, ""), IoErrorKind::Other, "WebSocket protocol error: fragmented control frame"},
      // A 1 MiB + 1 frame and a 4 MiB + 1 message are refused from their
      // heads, before their payloads arrive.
      {std::string("\x82\x7f\x00\x00\x00\x00\x00\x10\x00\x01", 10), IoErrorKind::Other,
       "WebSocket protocol error: frame too long: 1048577 > 1048576"},
      {std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x01", 10), IoErrorKind::Other,
       "WebSocket protocol error: invalid frame length"},
  };
  for (const auto& c : cases) {
    auto s = open_ok(*ws_layer_of(config()), c.frames);
    ASSERT_TRUE(s.client);
    std::vector<std::uint8_t> buf(64);
    // The loop is meant to end by the exception. A read that returns 0 would mean that the fault
    // passed as a normal end, and the test records a failure.
    try {
      // A leading fragment's byte may come first.
      while (run((*s.client)->read(asio::buffer(buf))) != 0) {
      }
      ADD_FAILURE() << c.text;
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  // Four full frames fit a message; a fifth byte does not.
  std::string head("\x02\x7f\x00\x00\x00\x00\x00\x10\x00\x00", 10);
  std::string quarter = head + std::string(kWsMaxFrameSize, 'q');
  std::string big = quarter + quarter;
  // The middle of two equal frames is the first byte of the second, at 10 + 1048576 = 1048586.
  // Left at 0x02 it would be refused with "expected a continuation frame".
  big[big.size() / 2] = 0x00;  // continuation
  big += big;
  // Doubling copied the opening 0x02 into the third frame, so each frame start after the first is
  // set to a continuation without FIN. The one-byte frame added afterwards carries FIN and brings
  // the message to 4194305 bytes.
  for (std::size_t i = quarter.size(); i < big.size(); i += quarter.size()) big[i] = 0x00;
  big += ws_layer_frame(0x80, "!");
  auto s = open_ok(*ws_layer_of(config()));
  ASSERT_TRUE(s.client);
  // Counts the payload delivered before the refusal. The total is returned after the exception
  // too, so the comparison below can check it.
  auto drain = [&]() -> asio::awaitable<std::size_t> {
    std::vector<std::uint8_t> buf(65536);
    std::size_t total = 0;
    try {
      for (;;) {
        const std::size_t n = co_await (*s.client)->read(asio::buffer(buf));
        if (n == 0) co_return total;
        total += n;
      }
    } catch (const IoError& e) {
      EXPECT_STREQ(e.what(), "WebSocket protocol error: message too long: 4194305 > 4194304");
    }
    co_return total;
  };
  // Goes straight to the server's pipe and past its WsConnection, because the bytes are already
  // framed.
  auto feed = [&]() -> asio::awaitable<void> { co_await test::write_all(s.server->inner(), ws_layer_bytes_of(big)); };
  // The four full frames are delivered although the message is refused at the next head: payload
  // is handed out as it arrives, not once a message is complete.
  EXPECT_EQ(run([&]() -> asio::awaitable<std::size_t> { co_return co_await (drain() && feed()); }()),
            4 * kWsMaxFrameSize);
}

TEST_F(WsLayerTest, WritesOneMaskedBinaryMessageEachAndPingGetsPong) {
  auto s = open_ok(*ws_layer_of(config()));
  ASSERT_TRUE(s.client);
  auto& client = **s.client;
  // The pipe keeps these few bytes until they are read, so the steps of this test can run one
  // after another.
  EXPECT_EQ(run(client.write(asio::buffer(std::string_view("hello")))), 5u);
  EXPECT_EQ(run(client.write(asio::const_buffer())), 0u);
  // Raw: a masked FIN Binary frame of 5, then an empty one.
  auto raw = run(test::read_exact(s.server->inner(), 2 + 4 + 5 + 2 + 4));
  // In raw, the first head is at 0 and 1, its key at 2 to 5 and "hello" at 6 to 10; the empty
  // frame's head is at 11 and 12 and its key at 13 to 16.
  EXPECT_EQ(raw[0], 0x82);
  EXPECT_EQ(raw[1], 0x80 | 5);
  EXPECT_EQ(raw[11], 0x82);
  EXPECT_EQ(raw[12], 0x80);
  std::string unmasked(5, '\0');
  // The mask is an XOR, so applying it again with the key from the wire gives the text back.
  ws_mask_copy(std::span(raw.data() + 6, 5), reinterpret_cast<std::uint8_t*>(unmasked.data()),
               {raw[2], raw[3], raw[4], raw[5]}, 0);
  EXPECT_EQ(unmasked, "hello");

  // A Ping is answered while the client reads; then data arrives.
  run(test::write_all(s.server->inner(), ws_layer_bytes_of(ws_layer_frame(0x89, "pp") + ws_layer_frame(0x82, "d"))));
  std::vector<std::uint8_t> buf(8);
  // The one byte is the "d"; the Ping's payload is not handed to the caller.
  EXPECT_EQ(run(client.read(asio::buffer(buf))), 1u);
  auto pong = run(test::read_exact(s.server->inner(), 2 + 4 + 2));
  // The Pong repeats the Ping's two bytes and, coming from the client, is masked.
  EXPECT_EQ(pong[0], 0x8A);
  EXPECT_EQ(pong[1], 0x80 | 2);

  // Shutdown sends one Close without status; the server reads the end.
  run(client.shutdown());
  // A second shutdown must return without an error.
  run(client.shutdown());
  // Two bytes of head and four of mask key; length 0 means that no status code follows.
  auto close = run(test::read_exact(s.server->inner(), 6));
  EXPECT_EQ(close[0], 0x88);
  EXPECT_EQ(close[1], 0x80);
  try {
    run(client.write(asio::buffer(std::string_view("x"))));
    ADD_FAILURE() << "write after shutdown";
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "Sending after closing is not allowed");
  }
}

// ---- Early data ----

std::string early_of(const std::string& request, std::string_view name = "Sec-WebSocket-Protocol") {
  auto decoded = common::base64url_decode(ws_layer_header_of(request, name));
  EXPECT_TRUE(decoded) << request;
  return decoded ? std::string(decoded->begin(), decoded->end()) : std::string();
}

// An early-data stream and the server's end of its pipe, before any upgrade.
struct EarlySession {
  // The upgrade has not begun when connect_early hands this over; a write that fills the limit, a
  // flush or a read starts it.
  common::BoxedStream client;
  std::unique_ptr<test::PipeStream> server;
};

class WsEarlyDataTest : public WsLayerTest {
 protected:
  // With early data on, connect must return without any exchange; nobody serves the pipe here, so
  // waiting for an answer would end in the time-out. The local layer pointer is released on
  // return, so the stream has to keep what the later upgrade needs.
  EarlySession connect_early(WsConfig c,
                             std::chrono::steady_clock::duration upgrade_timeout = kWsUpgradeTimeout) {
    auto pipe = test::make_pipe();
    auto layer = WsLayer::create(std::move(c), common::crypto::system_random(), upgrade_timeout);
    EXPECT_TRUE(layer);
    auto r = run((*layer)->connect(std::move(pipe.a)));
    EXPECT_TRUE(r) << r.error().display();
    // Nothing was exchanged yet.
    EXPECT_EQ(pipe.b->flush_count(), 0u);
    return {std::move(*r), std::move(pipe.b)};
  }
  // Serves the upgrade on `server`; returns the request.
  std::string serve(EarlySession& s) {
    // Meant for a stream whose early data has already filled the limit: its upgrade goes on while
    // run drives the server side. Before that no request would arrive.
    return run([&]() -> asio::awaitable<std::string> {
      std::string request = co_await read_request(*s.server);
      co_await test::write_all(*s.server, ws_layer_bytes_of(echo_answer(request)));
      co_return request;
    }());
  }
};

WsConfig early_config(std::size_t limit) {
  auto c = config();
  c.max_early_data = limit;
  return c;
}

TEST_F(WsEarlyDataTest, WriteThenFlushSendsTheBytesInTheRequest) {
  auto s = connect_early(early_config(2048));
  const auto data = test::pattern_bytes(100, 3);
  // 100 bytes stay under the limit of 2048, so the write just collects them. The flush below
  // starts the upgrade and sends them in the header.
  EXPECT_EQ(run(s.client->write(asio::buffer(data))), 100u);
  EXPECT_EQ(s.server->bytes_written(), 0u);
  // The flush waits for the answer: serve it beside.
  std::string request;
  run([&]() -> asio::awaitable<void> {
    auto serve_it = [&]() -> asio::awaitable<void> {
      request = co_await read_request(*s.server);
      co_await test::write_all(*s.server, ws_layer_bytes_of(echo_answer(request)));
    };
    co_await (serve_it() && s.client->flush());
  }());
  // Base64url without padding: 100 bytes are 33 groups of 3, giving 132 characters, and the byte
  // left over gives 2 more, 134 in all.
  EXPECT_EQ(ws_layer_header_of(request, "Sec-WebSocket-Protocol").size(), 134u);
  EXPECT_EQ(early_of(request), std::string(data.begin(), data.end()));
  EXPECT_TRUE(dynamic_cast<WsStream&>(*s.client).is_open());
}

TEST_F(WsEarlyDataTest, LimitReachedStartsTheUpgradeAndTheRestFollowsAsAMessage) {
  test::LogCapture log("warn");
  auto c = early_config(5000);
  c.early_data_header_name = "X-Early";
  auto s = connect_early(c);
  EXPECT_EQ(log.events(), std::vector<std::string>{
                              "WARN vesk_transport::ws: ws max-early-data 5000 exceeds the 2048-byte ceiling; clamped"});
  const auto data = test::pattern_bytes(3000, 4);
  // The configured 5000 was cut to 2048, so the write takes 2048 of the 3000 bytes and the caller
  // has to send the remaining 952 itself.
  EXPECT_EQ(run(s.client->write(asio::buffer(data))), 2048u);
  const std::string request = serve(s);
  EXPECT_EQ(early_of(request, "x-early"), std::string(data.begin(), data.begin() + 2048));
  // Early data with a header name of its own leaves the subprotocol header out, and echo_answer
  // then names none either.
  EXPECT_EQ(ws_layer_header_of(request, "Sec-WebSocket-Protocol"), "");
  EXPECT_EQ(run(s.client->write(asio::buffer(data.data() + 2048, 952))), 952u);
  WsStream server(std::make_unique<WsConnection>(std::move(s.server), std::span<const std::uint8_t>{}, WsRole::Server));
  EXPECT_EQ(run(test::read_exact(server, 952)),
            std::vector<std::uint8_t>(data.begin() + 2048, data.end()));
}

// A client that waits for the server to speak first has written nothing, so the read itself has to
// start the upgrade.
TEST_F(WsEarlyDataTest, FirstReadUpgradesWithoutEarlyData) {
  auto s = connect_early(early_config(100));
  std::string request;
  std::vector<std::uint8_t> buf(8);
  const std::size_t n = run([&]() -> asio::awaitable<std::size_t> {
    auto serve_it = [&]() -> asio::awaitable<void> {
      request = co_await read_request(*s.server);
      // The frame goes out in the same write as the answer, so bytes behind the head must survive
      // the change to the open stream.
      co_await test::write_all(*s.server, ws_layer_bytes_of(accept_answer(request) + ws_layer_frame(0x82, "hey")));
    };
    co_return co_await (serve_it() && s.client->read(asio::buffer(buf)));
  }());
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + n), "hey");
  EXPECT_EQ(request.find("Sec-WebSocket-Protocol"), std::string::npos);
}

TEST_F(WsEarlyDataTest, FailedUpgradeFailsOnceThenAlreadyResolved) {
  auto s = connect_early(early_config(10));
  // Ten bytes fill the limit of 10, so the upgrade starts without a flush or a read.
  EXPECT_EQ(run(s.client->write(asio::buffer(std::string_view("0123456789")))), 10u);
  run([&]() -> asio::awaitable<void> {
    (void)co_await read_request(*s.server);
    co_await test::write_all(*s.server, ws_layer_bytes_of("HTTP/1.1 403 Forbidden\r\n\r\n"));
  }());
  std::vector<std::uint8_t> buf(8);
  // The first operation after the failure gets its cause. That result is then used up, and later
  // operations get the fixed text.
  const char* texts[] = {"HTTP error: 403", "ws upgrade task already resolved", "ws upgrade task already resolved"};
  for (const char* text : texts) {
    try {
      (void)run(s.client->read(asio::buffer(buf)));
      ADD_FAILURE() << text;
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), IoErrorKind::Other);
      EXPECT_STREQ(e.what(), text);
    }
  }
  // A dead server is noticed by the first operation, as the stream's error.
  auto dead = connect_early(early_config(10));
  dead.server.reset();
  // No early data was written, so it is the flush that starts the upgrade and meets the closed
  // pipe.
  EXPECT_THROW(run(dead.client->flush()), IoError);
}

TEST_F(WsEarlyDataTest, StreamDroppedWhileUpgradingLeavesTheTaskToFinish) {
  auto s = connect_early(early_config(4));
  EXPECT_EQ(run(s.client->write(asio::buffer(std::string_view("abcd")))), 4u);
  // The upgrade has been started by now, so its task has to own the inner stream and the early
  // bytes: the request must still arrive with the client gone.
  s.client.reset();
  const std::string request = serve(s);
  EXPECT_EQ(early_of(request), "abcd");
  // An io_context that has stopped needs restart before it runs anything more. poll then runs what
  // is ready without blocking, which lets the detached task go on.
  io_.restart();
  io_.poll();
}

// The upgrade task under a peer that never answers: the waiting operation
// gets TimedOut once, later ones "already resolved"; a stream dropped
// meanwhile leaves a task that still ends by its time-out and closes the
// inner stream.
TEST_F(WsEarlyDataTest, UpgradeTaskTimesOutAgainstASilentPeer) {
  using namespace std::chrono_literals;
  auto s = connect_early(early_config(4), 50ms);
  EXPECT_EQ(run(s.client->write(asio::buffer(std::string_view("abcd")))), 4u);
  std::string request;
  run([&]() -> asio::awaitable<void> {
    auto take_request = [&]() -> asio::awaitable<void> { request = co_await read_request(*s.server); };
    auto flushing = [&]() -> asio::awaitable<void> {
      // Caught inside this coroutine, because an exception that left it would pass through the &&
      // and cancel the other side.
      try {
        co_await s.client->flush();
        ADD_FAILURE() << "flush succeeded";
      } catch (const IoError& e) {
        // A time-out keeps its own kind here, while a refused answer comes as Other.
        EXPECT_EQ(e.kind(), IoErrorKind::TimedOut);
        EXPECT_STREQ(e.what(), "ws upgrade timed out after 10s");
      }
    };
    co_await (take_request() && flushing());
  }());
  EXPECT_EQ(early_of(request), "abcd");
  try {
    std::vector<std::uint8_t> buf(4);
    (void)run(s.client->read(asio::buffer(buf)));
    ADD_FAILURE() << "read succeeded";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoErrorKind::Other);
    EXPECT_STREQ(e.what(), "ws upgrade task already resolved");
  }

  auto dropped = connect_early(early_config(4), 50ms);
  EXPECT_EQ(run(dropped.client->write(asio::buffer(std::string_view("wxyz")))), 4u);
  dropped.client.reset();
  // Taken after the write that started the upgrade, so the 50 ms may have begun a little earlier.
  // The check at the end therefore asks for 40 ms.
  const auto started = std::chrono::steady_clock::now();
  const auto rest = run([&]() -> asio::awaitable<std::string> {
    (void)co_await read_request(*dropped.server);
    // End of stream once the detached task gives up.
    auto all = co_await test::read_to_end(*dropped.server);
    co_return std::string(all.begin(), all.end());
  }());
  // Nothing follows the request: the task closes the pipe without sending a frame first.
  EXPECT_EQ(rest, "");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 40ms);
}

}  // namespace

// ---- The stream contract: a WsStream with the server role's connection as the peer ----

struct WsStreamFactory {
  // Joins two streams without a handshake, so the contract is tested on framing alone. The roles
  // must differ, because the client masks its frames and refuses masked ones from the server.
  static asio::awaitable<test::StreamUnderTest> make(asio::any_io_executor) {
    auto pipe = test::make_pipe();
    test::StreamUnderTest out;
    out.stream = std::make_unique<WsStream>(
        std::make_unique<WsConnection>(std::move(pipe.a), std::span<const std::uint8_t>{}, WsRole::Client));
    out.peer = std::make_unique<WsStream>(
        std::make_unique<WsConnection>(std::move(pipe.b), std::span<const std::uint8_t>{}, WsRole::Server));
    co_return out;
  }
};

// Early data: the factory's write fills the limit, the far end serves the
// upgrade; the stream stays Upgrading until its first operation.
struct WsEarlyStreamFactory {
  static asio::awaitable<test::StreamUnderTest> make(asio::any_io_executor) {
    auto pipe = test::make_pipe();
    auto server = std::move(pipe.b);
    WsConfig c;
    c.path = "/";
    c.host_header = "vesk.test";
    // Exactly the length of "ed!", so the write below fills the limit and starts the upgrade. With
    // a higher limit read_request would wait for a request that is not sent.
    c.max_early_data = 3;
    auto layer = *WsLayer::create(c);
    auto connecting = layer->connect(std::move(pipe.a));
    auto connected = co_await std::move(connecting);
    auto stream = std::move(*connected);
    const std::vector<std::uint8_t> early = ws_layer_bytes_of("ed!");
    co_await test::write_all(*stream, early);
    std::string request = co_await read_request(*server);
    // An ASSERT contains a plain return, which a coroutine does not allow, so a mismatch is thrown
    // instead.
    if (early_of(request) != "ed!") throw std::runtime_error("early data lost");
    // The answer stays in the pipe until the client's upgrade reads it, so the contract's first
    // operation also has to finish the handshake.
    co_await test::write_all(*server, ws_layer_bytes_of(echo_answer(request)));
    test::StreamUnderTest out;
    out.stream = std::move(stream);
    out.peer = std::make_unique<WsStream>(
        std::make_unique<WsConnection>(std::move(server), std::span<const std::uint8_t>{}, WsRole::Server));
    co_return out;
  }
};

}  // namespace vesk::transport

namespace vesk::test {
// googletest needs the instantiation in the namespace where the suite was registered, hence the
// return to vesk::test. The first argument must differ between the two, since they instantiate the
// same suite.
INSTANTIATE_TYPED_TEST_SUITE_P(WsStream, StreamContract, ::testing::Types<transport::WsStreamFactory>);
INSTANTIATE_TYPED_TEST_SUITE_P(WsStreamEarlyData, StreamContract, ::testing::Types<transport::WsEarlyStreamFactory>);
}  // namespace vesk::test
