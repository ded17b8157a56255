// RealityStream: the stream contract (fixed keys, a tight pipe, and after a
// real handshake with the test server), then the record handling the test
// drives as the server with raw records: sizes, alerts, post-handshake
// messages, key update, ends of stream, the raw switches and write framing;
// and the test server's commands through a whole connection.
#include "transport/reality_stream.hpp"

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "common/asio_frame_warning.hpp"
#include "common/io_error.hpp"
#include "support/async_test.hpp"
#include "support/reality_server.hpp"
#include "support/stream_contract.hpp"
#include "support/stream_pipe.hpp"
#include "transport/reality_connect.hpp"
#include "transport/tls_layer.hpp"

namespace vesk::transport {

namespace asio = boost::asio;
using common::IoError;
using common::IoErrorKind;
using Bytes = std::vector<std::uint8_t>;

// SHA-384 traffic secrets are 48 bytes long, so the two secrets below must change length if this
// suite is ever swapped for one with another hash.
constexpr Tls13Suite kRealityStreamSuite = Tls13Suite::Aes256GcmSha384;
const Bytes kRealityStreamClientSecret(48, 0x11);
const Bytes kRealityStreamServerSecret(48, 0x22);

// The client stream and a server-side RealityStream with the keys swapped.
template <std::size_t ReadChunk, std::size_t Capacity>
struct RealityKeysFactory {
  // ReadChunk and Capacity shape both directions of the pipe. In the tight variant (7 and 1000) a
  // record's body takes many reads, and a record with 16384 data bytes is larger than the pipe, so
  // it has to be written while the other side reads.
  static asio::awaitable<test::StreamUnderTest> make(asio::any_io_executor) {
    test::PipeOptions opts;
    opts.max_read_chunk = ReadChunk;
    opts.capacity = Capacity;
    auto pipe = test::make_pipe(opts, opts);
    // The constructor takes the read keys before the write keys. The client reads what the server
    // secret sealed and writes with the client secret; the peer below gets the same two in the
    // opposite order, otherwise the first record would fail to decrypt.
    auto stream = std::make_unique<RealityStream>(std::move(pipe.a), reality_traffic_keys(kRealityStreamSuite, kRealityStreamServerSecret),
                                                  reality_traffic_keys(kRealityStreamSuite, kRealityStreamClientSecret));
    auto peer = std::make_unique<RealityStream>(std::move(pipe.b), reality_traffic_keys(kRealityStreamSuite, kRealityStreamClientSecret),
                                                reality_traffic_keys(kRealityStreamSuite, kRealityStreamServerSecret));
    co_return test::StreamUnderTest{std::move(stream), std::move(peer), {}};
  }
};

// A real handshake through reality_connect and the test server; the peer
// is a RealityStream on the server's keys.
struct RealityHandshakeFactory {
  static asio::awaitable<test::StreamUnderTest> make(asio::any_io_executor ex) {
    using namespace asio::experimental::awaitable_operators;
    auto pipe = test::make_pipe();
    const auto keys = test::RealityServerKeys::make();
    RealityTlsLayer layer;
    layer.server_name = "vesk.test";
    layer.options.public_key = keys.public_key;
    layer.options.short_id = keys.short_ids.front();
    std::optional<test::RealityAccepted> accepted;
    // The coroutine uses its captures through the closure object, so the lambda must stay a named
    // local that lives until the handshake has been awaited.
    auto server = [&](common::BoxedStream s) -> asio::awaitable<void> {
      accepted.emplace(co_await test::reality_accept(std::move(s), keys));
    };
    // Neither awaitable starts until it is awaited. They are joined with && so that they run side
    // by side: each end waits for messages from the other, and awaiting one before the other would
    // hang.
    auto client = reality_connect_with(layer, std::move(pipe.a), {});
    auto serve = server(std::move(pipe.b));
    auto stream = co_await (std::move(client) && std::move(serve));
    (void)ex;
    // Three things can be missing: the client's stream, any result from the server, and a
    // successful result inside it. A throw is used because gtest's ASSERT macros contain a plain
    // return, which a coroutine can't have.
    if (!stream || !accepted || !*accepted) throw std::runtime_error("handshake failed");
    auto& s = **accepted;
    // These keys are already named from the server's side, so they are not swapped by hand as in
    // the factory above.
    auto peer = std::make_unique<RealityStream>(std::move(s.stream), std::move(s.read_keys), std::move(s.write_keys));
    co_return test::StreamUnderTest{std::move(*stream), std::move(peer), {}};
  }
};

using RealityPlain = RealityKeysFactory<SIZE_MAX, 64 * 1024>;
using RealityTight = RealityKeysFactory<7, 1000>;
using RealityFactories = ::testing::Types<RealityPlain, RealityTight, RealityHandshakeFactory>;

namespace {

Bytes reality_stream_bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The client under test on one end of a pipe; the test plays the server on
// the other end with raw records.
class RealityStreamHarness {
 public:
  // The first options govern what the client writes, the second what it reads. A fault on client
  // writes therefore goes in the first argument, and room for server records in the second.
  explicit RealityStreamHarness(test::PipeOptions to_server = {}, test::PipeOptions to_client = {}) {
    auto pipe = test::make_pipe(to_server, to_client);
    raw_ = std::move(pipe.b);
    client_ = std::make_unique<RealityStream>(std::move(pipe.a), reality_traffic_keys(kRealityStreamSuite, kRealityStreamServerSecret),
                                              reality_traffic_keys(kRealityStreamSuite, kRealityStreamClientSecret));
  }

  // Runs one awaitable to its result before the test goes on. The two ends thus take turns, and
  // whatever a test sends before anyone reads must fit in the pipe.
  template <class T>
  T run(asio::awaitable<T> aw) {
    return test::run_awaitable(io_, std::move(aw));
  }

  // The TLS 1.3 nonce depends on a count of the records sealed so far, so records must be sent in
  // the order they were sealed, with none left out.
  Bytes sealed(std::uint8_t type, const Bytes& data) { return *reality_seal_record(server_write_, type, data); }
  void send_raw(const Bytes& bytes) { run(test::write_all(*raw_, bytes)); }
  void send(std::uint8_t type, const Bytes& data) { send_raw(sealed(type, data)); }

  // The next record the client sent, opened with its keys.
  std::pair<std::uint8_t, Bytes> next_record() {
    Bytes record = run(test::read_exact(*raw_, kTls13RecordHeaderLen));
    // The length is big-endian in header bytes 3 and 4: 0x40 0x11 gives 16401. It covers the
    // encrypted body without the 5-byte header.
    const std::size_t len = (std::size_t{record[3]} << 8) | record[4];
    const Bytes body = run(test::read_exact(*raw_, len));
    record.insert(record.end(), body.begin(), body.end());
    auto opened = reality_open_record(client_write_, std::span<const std::uint8_t, 5>(record.data(), 5),
                                      std::span(record).subspan(5));
    EXPECT_TRUE(opened) << opened.error().display();
    // EXPECT_TRUE only records the failure and goes on, so this return keeps the lines below from
    // using a result that isn't there.
    if (!opened) return {};
    return {opened->content_type, Bytes(opened->data.begin(), opened->data.end())};
  }

  // Does a single read and returns just what it delivered. An empty result means the end of the
  // stream, and tests also use this to see where one delivery stops and the next begins.
  Bytes read_some() {
    Bytes buf(64 * 1024);
    buf.resize(run(client_->read(asio::buffer(buf))));
    return buf;
  }

  // Makes one read only, so the failure must come before any data. Exceptions other than IoError
  // pass through and fail the test.
  IoError read_error() {
    try {
      read_some();
    } catch (const IoError& e) {
      return e;
    }
    ADD_FAILURE() << "read did not fail";
    return IoError(IoErrorKind::Other, "no error");
  }

  // Members are destroyed in reverse order, so being first makes the io_context outlive both
  // streams.
  asio::io_context io_;
  std::unique_ptr<test::PipeStream> raw_;
  std::unique_ptr<RealityStream> client_;
  // The test's own copies of the keys for each direction. They don't follow the client by
  // themselves: after a KeyUpdate in one direction, the test must call reality_update_traffic_keys
  // on the matching copy, or the next record won't open.
  RealityRecordKeys server_write_ = reality_traffic_keys(kRealityStreamSuite, kRealityStreamServerSecret);
  RealityRecordKeys client_write_ = reality_traffic_keys(kRealityStreamSuite, kRealityStreamClientSecret);
};

// Uses the default pipes. Tests that need other options or several harnesses build their own under
// the plain RealityStream suite, since gtest doesn't allow TEST and TEST_F to share a suite name.
class RealityStreamTest : public ::testing::Test, public RealityStreamHarness {};

TEST(RealityStream, FailuresOfTheReadPath) {
  struct Case {
    const char* name;
    // A function rather than ready bytes, because sealing needs the keys of the harness that the
    // case will run on.
    std::function<Bytes(RealityStreamHarness&)> records;
    IoErrorKind kind;
    std::string text;  // the whole text, or its start when it ends in "..."
  };
  // In the first case 0x48 0x01 is 18433, one above the largest accepted length. No body follows,
  // and the expected error is not the mid-record one, so the length is refused from the header
  // alone.
  const Case cases[] = {
      {"record length 18433", [](RealityStreamHarness&) { return Bytes{23, 3, 3, 0x48, 0x01}; }, IoErrorKind::InvalidData,
       "TLS record too large: 18433"},
      {"fatal alert", [](RealityStreamHarness& h) { return h.sealed(kTlsAlert, {2, 40}); }, IoErrorKind::ConnectionAborted,
       "reality tls: TLS alert: [2, 40]"},
      {"alert of one byte", [](RealityStreamHarness& h) { return h.sealed(kTlsAlert, {1}); }, IoErrorKind::ConnectionAborted,
       "reality tls: TLS alert: [1]"},
      {"KeyUpdate body [2]", [](RealityStreamHarness& h) { return h.sealed(kTlsHandshake, test::handshake_message(24, {2})); },
       IoErrorKind::InvalidData, "reality tls: malformed KeyUpdate body [2]"},
      {"KeyUpdate body of two bytes",
       [](RealityStreamHarness& h) { return h.sealed(kTlsHandshake, test::handshake_message(24, {0, 0})); },
       IoErrorKind::InvalidData, "reality tls: malformed KeyUpdate body [0, 0]"},
      {"post-handshake message over the cap",
       [](RealityStreamHarness& h) {
         // The start of a handshake message that announces 0xffffff (16777215) bytes and never
         // completes, so the client has to keep collecting its parts.
         Bytes out = h.sealed(kTlsHandshake, {4, 0xff, 0xff, 0xff});
         // With the 4 bytes above this makes 5 * 16000 + 4 = 80004 bytes of one unfinished
         // message, enough to pass the cap.
         for (int i = 0; i < 5; ++i) {
           const Bytes more = h.sealed(kTlsHandshake, Bytes(16000, 0));
           out.insert(out.end(), more.begin(), more.end());
         }
         return out;
       },
       IoErrorKind::InvalidData, "reality tls: post-handshake buffer overflow"},
      {"tampered record",
       [](RealityStreamHarness& h) {
         Bytes r = h.sealed(kTlsApplicationData, reality_stream_bytes_of("data"));
         // Byte 7 is the third byte of the body, after the 5-byte header. The header stays valid,
         // so the record is read whole and fails only at decryption.
         r[7] ^= 0x80;
         return r;
       },
       IoErrorKind::Other, "tls handshake: TLS record decrypt: ..."},
      {"end inside a header", [](RealityStreamHarness&) { return Bytes{23, 3, 3}; }, IoErrorKind::UnexpectedEof,
       "reality tls: EOF mid-record"},
      {"end inside a body", [](RealityStreamHarness&) { return Bytes{23, 3, 3, 0, 40, 1, 2}; }, IoErrorKind::UnexpectedEof,
       "reality tls: EOF mid-record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PipeOptions roomy;
    // All the records are written before the client reads anything, and the overflow case alone
    // sends more than 80000 bytes.
    roomy.capacity = 256 * 1024;
    RealityStreamHarness h({}, roomy);
    h.send_raw(c.records(h));
    // Ends the server's side so that the cut-off records meet an end of stream; without it the
    // client would wait for the rest.
    h.run(h.raw_->shutdown());
    const IoError e = h.read_error();
    EXPECT_EQ(e.kind(), c.kind);
    // Only the part before the three dots is compared.
    if (c.text.ends_with("...")) {
      EXPECT_TRUE(e.message().starts_with(c.text.substr(0, c.text.size() - 3))) << e.message();
    } else {
      EXPECT_EQ(e.message(), c.text);
    }
  }
}

TEST_F(RealityStreamTest, RecordOfTheLargestLengthIsRead) {
  // Sealing adds 17 bytes, one for the content type and 16 for the tag, so 18415 data bytes give a
  // body of exactly 18432. The ASSERT below checks that sum, so the test can't drift off the limit
  // unnoticed.
  const Bytes data(18432 - 17, 0x3c);
  const Bytes record = sealed(kTlsApplicationData, data);
  ASSERT_EQ((record[3] << 8) | record[4], 18432);
  send_raw(record);
  EXPECT_EQ(run(test::read_exact(*client_, data.size())), data);
}

// Tickets, ChangeCipherSpec and plaintext alerts between data records are
// skipped; an empty application record delivers nothing.
TEST_F(RealityStreamTest, RecordsWithoutDataAreSkipped) {
  send(kTlsApplicationData, reality_stream_bytes_of("one"));
  send(kTlsHandshake, test::handshake_message(4, Bytes(40, 7)));
  // Sent unencrypted, so it must not count as a record in the client's nonce; if it did, "two"
  // would fail to decrypt.
  send_raw({20, 3, 3, 0, 1, 1});
  // The same two bytes end the stream with an error when they arrive sealed, as in the failure
  // table.
  send_raw(test::plain_record(kTlsAlert, {2, 40}));
  // A read of zero bytes means the end of the stream, so the client must go on to the next record
  // instead of returning here.
  send(kTlsApplicationData, {});
  send(kTlsApplicationData, reality_stream_bytes_of("two"));
  EXPECT_EQ(read_some(), reality_stream_bytes_of("one"));
  EXPECT_EQ(read_some(), reality_stream_bytes_of("two"));
}

TEST(RealityStream, EndsOfTheReadSide) {
  // Description 0 is close_notify, a clean end whether the level says warning (1) or fatal (2).
  for (const std::uint8_t level : {1, 2}) {
    SCOPED_TRACE(level);
    RealityStreamHarness h;
    h.send(kTlsApplicationData, reality_stream_bytes_of("last"));
    h.send(kTlsAlert, {level, 0});
    // Correctly sealed, yet never delivered, because it comes after close_notify.
    h.send(kTlsApplicationData, reality_stream_bytes_of("ignored"));
    EXPECT_EQ(h.read_some(), reality_stream_bytes_of("last"));
    EXPECT_TRUE(h.read_some().empty());
    // The second empty read shows that the end is lasting and that a later read doesn't pick up
    // the ignored record.
    EXPECT_TRUE(h.read_some().empty());
  }
  // The inner stream's end at a record boundary is a clean end.
  RealityStreamHarness h;
  h.send(kTlsApplicationData, reality_stream_bytes_of("all"));
  h.run(h.raw_->shutdown());
  EXPECT_EQ(h.read_some(), reality_stream_bytes_of("all"));
  EXPECT_TRUE(h.read_some().empty());
}

TEST_F(RealityStreamTest, KeyUpdateRequestedIsAnsweredUnderTheOldKeys) {
  run(test::write_all(*client_, reality_stream_bytes_of("before")));
  send(kTlsHandshake, test::handshake_message(24, {1}));
  // The request itself goes out under the old keys; everything the server seals after it needs the
  // new ones.
  reality_update_traffic_keys(server_write_);
  send(kTlsApplicationData, reality_stream_bytes_of("after"));
  // This read makes the client handle the request, so it must come before the answer is looked
  // for. The client makes no further write in between, so reading alone is enough to send the
  // answer.
  EXPECT_EQ(read_some(), reality_stream_bytes_of("after"));

  EXPECT_EQ(next_record(), std::pair(kTlsApplicationData, reality_stream_bytes_of("before")));
  EXPECT_EQ(next_record(), std::pair(kTlsHandshake, Bytes{24, 0, 0, 1, 0}));
  // Moved only after the answer has been opened with the old keys. Done one line earlier, the
  // answer would not decrypt.
  reality_update_traffic_keys(client_write_);
  run(test::write_all(*client_, reality_stream_bytes_of("later")));
  EXPECT_EQ(next_record(), std::pair(kTlsApplicationData, reality_stream_bytes_of("later")));
}

TEST_F(RealityStreamTest, KeyUpdateNotRequestedChangesOnlyTheReadKeys) {
  send(kTlsHandshake, test::handshake_message(24, {0}));
  reality_update_traffic_keys(server_write_);
  send(kTlsApplicationData, reality_stream_bytes_of("after"));
  EXPECT_EQ(read_some(), reality_stream_bytes_of("after"));
  run(test::write_all(*client_, reality_stream_bytes_of("reply")));
  // The reply is the first record to arrive and opens with keys that were never updated, so no
  // answer was sent and the write keys did not change.
  EXPECT_EQ(next_record(), std::pair(kTlsApplicationData, reality_stream_bytes_of("reply")));
}

// After enable_raw_write no sealed record joins the raw bytes: the request
// goes unanswered, though the read keys still follow the server.
TEST_F(RealityStreamTest, KeyUpdateAfterRawWriteIsNotAnswered) {
  client_->enable_raw_write();
  send(kTlsHandshake, test::handshake_message(24, {1}));
  reality_update_traffic_keys(server_write_);
  send(kTlsApplicationData, reality_stream_bytes_of("after"));
  EXPECT_EQ(read_some(), reality_stream_bytes_of("after"));
  run(test::write_all(*client_, reality_stream_bytes_of("raw bytes")));
  // The reading below goes on until the end of the stream, so the client's side has to be closed
  // first. Comparing the whole output proves that nothing was sent besides the raw bytes.
  run(client_->shutdown());
  EXPECT_EQ(run(test::read_to_end(*raw_)), reality_stream_bytes_of("raw bytes"));
}

TEST_F(RealityStreamTest, RawReadDeliversDecryptedBytesFirst) {
  send(kTlsApplicationData, reality_stream_bytes_of("0123456789"));
  Bytes four(4);
  // Takes 4 of the 10 decrypted bytes and leaves "456789" inside the client, which the switch to
  // raw reading must not lose.
  EXPECT_EQ(run(client_->read(asio::buffer(four))), 4u);
  client_->enable_raw_read();
  EXPECT_TRUE(client_->is_raw_read());
  // Sent after the switch, so these bytes carry no record header. They arrive in a read of their
  // own, not joined to the six left over.
  send_raw(reality_stream_bytes_of("plain bytes"));
  EXPECT_EQ(read_some(), reality_stream_bytes_of("456789"));
  EXPECT_EQ(read_some(), reality_stream_bytes_of("plain bytes"));
}

TEST_F(RealityStreamTest, RawWriteSendsThePendingRecordFirst) {
  run(test::write_all(*client_, reality_stream_bytes_of("sealed")));
  client_->enable_raw_write();
  run(test::write_all(*client_, reality_stream_bytes_of("raw")));
  // The record has to come out whole ahead of the raw bytes; raw bytes placed before or inside it
  // would make it unreadable.
  EXPECT_EQ(next_record(), std::pair(kTlsApplicationData, reality_stream_bytes_of("sealed")));
  EXPECT_EQ(run(test::read_exact(*raw_, 3)), reality_stream_bytes_of("raw"));
}

TEST_F(RealityStreamTest, WritesAreCutIn16KiBRecords) {
  const Bytes data = test::pattern_bytes(40000, 3);
  // One write takes at most 16384 bytes and returns that count, so callers must loop for the rest:
  // 40000 bytes go as 16384, 16384 and 7232.
  EXPECT_EQ(run(client_->write(asio::buffer(data))), 16384u);
  const auto [type, piece] = next_record();
  EXPECT_EQ(type, kTlsApplicationData);
  EXPECT_EQ(piece, Bytes(data.begin(), data.begin() + 16384));
  // An empty write returns 0 without an error, unlike the inner stream accepting nothing, which is
  // reported as WriteZero.
  EXPECT_EQ(run(client_->write(asio::buffer(data.data(), 0))), 0u);
}

TEST_F(RealityStreamTest, ShutdownSendsNoCloseNotify) {
  run(test::write_all(*client_, reality_stream_bytes_of("bye")));
  run(client_->shutdown());
  EXPECT_EQ(next_record(), std::pair(kTlsApplicationData, reality_stream_bytes_of("bye")));
  // After the data there is only the end of the stream, with no sealed alert before it.
  EXPECT_TRUE(run(test::read_to_end(*raw_)).empty());
}

TEST(RealityStream, InnerWriteZero) {
  test::PipeOptions opts;
  // The inner stream accepts no bytes from the very first write. The client must turn that into an
  // error, since trying again would never get further.
  opts.fault = test::PipeFault::write_zero_after(0);
  RealityStreamHarness h(opts);
  try {
    h.run(test::write_all(*h.client_, reality_stream_bytes_of("x")));
    ADD_FAILURE() << "write succeeded";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoErrorKind::WriteZero);
    EXPECT_EQ(e.message(), "reality tls: zero write");
  }
}

// The test server's commands through a whole connection.
class RealityEchoTest : public test::AsyncTest {
 protected:
  void SetUp() override {
    auto pipe = test::make_pipe();
    const auto keys = test::RealityServerKeys::make();
    RealityTlsLayer layer;
    layer.server_name = "vesk.test";
    layer.options.public_key = keys.public_key;
    layer.options.short_id = keys.short_ids.front();
    // Captures nothing and takes its arguments by value, because the coroutine goes on after SetUp
    // returns and the lambda is gone; parameters live in the coroutine's own frame.
    auto serve = [](common::BoxedStream s, test::RealityServerKeys k) -> asio::awaitable<void> {
      auto accepted = co_await test::reality_accept(std::move(s), std::move(k));
      if (accepted) co_await test::reality_serve_echo(std::move(*accepted));
    };
    // Detached, so the server moves forward whenever a later run() drives io_, and its result is
    // dropped. A server failure shows only through what the client sees.
    asio::co_spawn(io_, serve(std::move(pipe.b), keys), asio::detached);
    auto stream = run(reality_connect_with(layer, std::move(pipe.a), {}));
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty
    // stream_.
    ASSERT_TRUE(stream) << stream.error().display();
    stream_ = std::move(*stream);
  }

  // Waits for no reply. The view over text stays valid because run() returns only when the write
  // is done.
  void say(const std::string& text) {
    run(test::write_all(*stream_, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  }
  // Reads exactly as many bytes as were sent, however they are split. Stray bytes delivered ahead
  // of the reply would show up as a mismatch.
  std::string echo(const std::string& text) {
    say(text);
    const auto got = run(test::read_exact(*stream_, text.size()));
    return {got.begin(), got.end()};
  }
  // Reads on to the end, unlike the harness's version with its single read, so data that arrives
  // before the failure is thrown away.
  IoError read_error() {
    try {
      (void)run(test::read_to_end(*stream_));
    } catch (const IoError& e) {
      return e;
    }
    ADD_FAILURE() << "read did not fail";
    return IoError(IoErrorKind::Other, "no error");
  }

  common::BoxedStream stream_;
};

TEST_F(RealityEchoTest, TicketsAndKeyUpdates) {
  say("!tickets 3");
  EXPECT_EQ(echo("after tickets"), "after tickets");
  say("!keyupdate");
  EXPECT_EQ(echo("after the first update"), "after the first update");
  // A second update starts from keys that were already updated once, so it checks that both sides
  // carry the new secret forward.
  say("!keyupdate");
  // At 16384 bytes a record this takes seven records, so the new keys have to hold over a run of
  // records and not just the first.
  const Bytes big = test::pattern_bytes(100000, 5);
  run(test::write_all(*stream_, big));
  EXPECT_EQ(run(test::read_exact(*stream_, big.size())), big);
}

TEST_F(RealityEchoTest, CloseNotifyEndsTheStream) {
  // A full exchange first, so that the empty result below comes from the close and not from a
  // connection that never worked.
  EXPECT_EQ(echo("x"), "x");
  say("!close");
  EXPECT_TRUE(run(test::read_to_end(*stream_)).empty());
}

TEST_F(RealityEchoTest, FatalAlert) {
  say("!alert");
  const IoError e = read_error();
  EXPECT_EQ(e.kind(), IoErrorKind::ConnectionAborted);
  EXPECT_EQ(e.message(), "reality tls: TLS alert: [2, 40]");
}

TEST_F(RealityEchoTest, TruncatedRecord) {
  say("!truncate");
  const IoError e = read_error();
  EXPECT_EQ(e.kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(e.message(), "reality tls: EOF mid-record");
}

}  // namespace
}  // namespace vesk::transport

namespace vesk::test {
// Runs the shared contract tests once for each of the three factories. It has to stand in
// vesk::test, because the macro uses names that gtest generated in the namespace where
// StreamContract was defined.
INSTANTIATE_TYPED_TEST_SUITE_P(Reality, StreamContract, vesk::transport::RealityFactories);
}  // namespace vesk::test
