// JlsStream over the in-memory test pipe: the stream contract (also with
// one-byte delivery and little buffering), and the record handling the test
// drives as the server: useless records, post-handshake messages, key
// update, alerts, size limits and the write side's framing and close.
#include "transport/jls_stream.hpp"

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "common/io_error.hpp"
#include "support/async_test.hpp"
#include "support/stream_contract.hpp"
#include "support/stream_pipe.hpp"

namespace vesk::transport {

namespace asio = boost::asio;
using common::IoError;
using common::IoErrorKind;
using Bytes = std::vector<std::uint8_t>;

constexpr Tls13Suite kJlsStreamSuite = Tls13Suite::Aes128GcmSha256;
// 32 bytes is the length of a SHA-256 secret, matching the suite. The two secrets differ so that
// mixing up the directions makes records fail to open.
const Bytes kJlsStreamClientSecret(32, 0x11);
const Bytes kJlsStreamServerSecret(32, 0x22);

// The client stream and a server-side JlsStream with the keys swapped.
template <std::size_t ReadChunk, std::size_t Capacity>
struct JlsStreamFactory {
  // JlsStream takes its read keys first and its write keys second. The client reads with the
  // server's secret and writes with its own, and the peer has them the other way round, so the
  // suite sees two ends that understand each other.
  static asio::awaitable<test::StreamUnderTest> make(asio::any_io_executor) {
    test::PipeOptions opts;
    opts.max_read_chunk = ReadChunk;
    opts.capacity = Capacity;
    auto pipe = test::make_pipe(opts, opts);
    auto stream = std::make_unique<JlsStream>(std::move(pipe.a), tls13_traffic_keys(kJlsStreamSuite, kJlsStreamServerSecret),
                                              tls13_traffic_keys(kJlsStreamSuite, kJlsStreamClientSecret));
    auto peer = std::make_unique<JlsStream>(std::move(pipe.b), tls13_traffic_keys(kJlsStreamSuite, kJlsStreamClientSecret),
                                            tls13_traffic_keys(kJlsStreamSuite, kJlsStreamServerSecret));
    co_return test::StreamUnderTest{std::move(stream), std::move(peer), {}};
  }
};
using JlsPlain = JlsStreamFactory<SIZE_MAX, 64 * 1024>;
// Little room in the pipe (back-pressure) and short reads. One-byte
// delivery has its own test below: over the suite's payloads it costs
// minutes under the sanitizers.
using JlsTight = JlsStreamFactory<7, 1000>;
using JlsFactories = ::testing::Types<JlsPlain, JlsTight>;

namespace {

Bytes jls_stream_bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Handshake message bytes: type, 24-bit length, body.
Bytes message(std::uint8_t type, const Bytes& body) {
  // The length goes out high byte first. The 40-byte ticket body below gives {4, 0, 0, 40} and
  // then the body, 44 bytes in all.
  Bytes out = {type, static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 8),
               static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes repeat(const Bytes& unit, std::size_t n) {
  Bytes out;
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

const Bytes kTicket = message(4, Bytes(40, 7));  // a NewSessionTicket's shape
// A whole plaintext record, header included: type 20, version bytes 3 3, length 1, body 1. It goes
// out unsealed, so it uses up no sequence number of the server's keys.
const Bytes kChangeCipherSpec = {20, 3, 3, 0, 1, 1};

// The client under test on one end of a pipe; the test plays the server on
// the other end with raw records.
class Harness {
 public:
  // The first options shape what the client writes, the second what it reads.
  explicit Harness(test::PipeOptions to_server = {}, test::PipeOptions to_client = {}) {
    auto pipe = test::make_pipe(to_server, to_client);
    raw_ = std::move(pipe.b);
    client_ = std::make_unique<JlsStream>(std::move(pipe.a), tls13_traffic_keys(kJlsStreamSuite, kJlsStreamServerSecret),
                                          tls13_traffic_keys(kJlsStreamSuite, kJlsStreamClientSecret));
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    // Each call drives io_ until its one operation is done, so the steps of a test run strictly
    // one after another. The client does nothing between calls, and a send has to fit into the
    // pipe because nobody is reading meanwhile.
    return test::run_awaitable(io_, std::move(aw));
  }

  // A record sealed by the server (under its current write keys).
  Bytes sealed(std::uint8_t type, const Bytes& data) { return *tls13_seal_record(server_write_, type, data); }
  void send_raw(const Bytes& bytes) { run(test::write_all(*raw_, bytes)); }
  // Sealing advances the server's sequence number, so records have to reach the client in the
  // order they were sealed.
  void send(std::uint8_t type, const Bytes& data) { send_raw(sealed(type, data)); }

  // The next record the client sent, opened with its keys.
  std::pair<std::uint8_t, Bytes> next_record() {
    // Reads the 5-byte header, takes the length from its last two bytes, high byte first, and then
    // reads exactly that much. Opening advances the client's sequence number, so a test can't skip
    // a record and still open the next one.
    Bytes record = run(test::read_exact(*raw_, kTls13RecordHeaderLen));
    const std::size_t len = (std::size_t{record[3]} << 8) | record[4];
    const Bytes body = run(test::read_exact(*raw_, len));
    record.insert(record.end(), body.begin(), body.end());
    return open_client_record(record);
  }

  std::pair<std::uint8_t, Bytes> open_client_record(Bytes record) {
    // The header is passed separately because TLS 1.3 authenticates it along with the ciphertext.
    // The plaintext is copied out before the function returns, since the record it was opened from
    // is local.
    auto opened = tls13_open_record(client_write_, std::span<const std::uint8_t, 5>(record.data(), 5),
                                    std::span(record).subspan(5));
    EXPECT_TRUE(opened) << opened.error().display();
    if (!opened) return {};
    return {opened->content_type, Bytes(opened->data.begin(), opened->data.end())};
  }

  // Makes a single read with a buffer larger than any record, so the result shows how much one
  // read hands out. Empty means the end of the stream.
  Bytes read_some() {
    Bytes buf(64 * 1024);
    buf.resize(run(client_->read(asio::buffer(buf))));
    return buf;
  }

  // The error the next read fails with.
  IoError read_error() {
    try {
      read_some();
    } catch (const IoError& e) {
      return e;
    }
    ADD_FAILURE() << "read did not fail";
    return IoError(IoErrorKind::Other, "no error");
  }

  asio::io_context io_;
  std::unique_ptr<test::PipeStream> raw_;
  std::unique_ptr<JlsStream> client_;
  // The test's copies of the keys, mirroring the client's read and write side. They don't follow a
  // KeyUpdate by themselves: after one, the test must update the matching copy or later records
  // won't open.
  Tls13TrafficKeys server_write_ = tls13_traffic_keys(kJlsStreamSuite, kJlsStreamServerSecret);
  Tls13TrafficKeys client_write_ = tls13_traffic_keys(kJlsStreamSuite, kJlsStreamClientSecret);
};

// 32 useless records in a row are tolerated and the 33rd fails the read. ChangeCipherSpec records,
// empty application records and tickets share one count, and tickets are counted by message, so 33
// of them in a single record are also too many.
TEST(JlsStream, UselessRecordsInARow) {
  struct Case {
    const char* name;
    // Takes the harness because sealing needs its keys and moves their sequence numbers.
    std::function<std::vector<Bytes>(Harness&)> records;  // sent as they are
    bool fails;
  };
  const Case cases[] = {
      {"33 ChangeCipherSpec", [](Harness&) { return std::vector<Bytes>(33, kChangeCipherSpec); }, true},
      {"33 empty application records",
       [](Harness& h) {
         std::vector<Bytes> out;
         for (int i = 0; i < 33; ++i) out.push_back(h.sealed(kTlsApplicationData, {}));
         return out;
       },
       true},
      {"33 tickets in one record",
       [](Harness& h) { return std::vector<Bytes>{h.sealed(kTlsHandshake, repeat(kTicket, 33))}; }, true},
      {"data resets the count",
       [](Harness& h) {
         // 32 ChangeCipherSpec records reach the limit, then "x" sets the count back to zero. 31
         // empty records and one ticket make 32 again, and "y" still gets through.
         std::vector<Bytes> out(32, kChangeCipherSpec);
         out.push_back(h.sealed(kTlsApplicationData, jls_stream_bytes_of("x")));
         for (int i = 0; i < 31; ++i) out.push_back(h.sealed(kTlsApplicationData, {}));
         out.push_back(h.sealed(kTlsHandshake, kTicket));
         out.push_back(h.sealed(kTlsApplicationData, jls_stream_bytes_of("y")));
         return out;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, so neither the count nor the key state carries over.
    Harness h;
    for (const auto& r : c.records(h)) h.send_raw(r);
    if (c.fails) {
      const IoError e = h.read_error();
      EXPECT_EQ(e.kind(), IoErrorKind::InvalidData);
      EXPECT_EQ(e.message(), "jls: too many useless records");
    } else {
      EXPECT_EQ(h.read_some(), jls_stream_bytes_of("x"));
      EXPECT_EQ(h.read_some(), jls_stream_bytes_of("y"));
    }
  }
}

TEST(JlsStream, FailuresOfTheReadPath) {
  struct Case {
    const char* name;
    std::function<Bytes(Harness&)> records;
    IoErrorKind kind;
    std::string text;  // the whole text, or its start when it ends in "..."
  };
  // The header announcing 16641 bytes comes without a body, so the refusal must rest on the length
  // alone; otherwise the end of the stream would be reported. The last field is exact except for
  // the tampered record, where only the beginning of the text is fixed.
  const Case cases[] = {
      {"KeyUpdate body [2]", [](Harness& h) { return h.sealed(kTlsHandshake, message(24, {2})); },
       IoErrorKind::InvalidData, "tls handshake: jls: malformed KeyUpdate body [2]"},
      {"KeyUpdate body of two bytes", [](Harness& h) { return h.sealed(kTlsHandshake, message(24, {0, 0})); },
       IoErrorKind::InvalidData, "tls handshake: jls: malformed KeyUpdate body [0, 0]"},
      {"fatal alert", [](Harness& h) { return h.sealed(kTlsAlert, {2, 40}); }, IoErrorKind::ConnectionAborted,
       "tls handshake: jls: TLS alert: [2, 40]"},
      {"alert of one byte", [](Harness& h) { return h.sealed(kTlsAlert, {1}); }, IoErrorKind::ConnectionAborted,
       "tls handshake: jls: TLS alert: [1]"},
      {"unknown inner type", [](Harness& h) { return h.sealed(24, {1}); }, IoErrorKind::InvalidData,
       "tls handshake: jls: unexpected inner record type 24"},
      {"record length 16641", [](Harness&) { return Bytes{23, 3, 3, 0x41, 0x01}; }, IoErrorKind::InvalidData,
       "jls: record too large"},
      {"tampered record",
       [](Harness& h) {
         Bytes r = h.sealed(kTlsApplicationData, jls_stream_bytes_of("data"));
         // Index 7 lies behind the 5-byte header, in the ciphertext, so one flipped bit makes
         // authentication fail.
         r[7] ^= 0x80;
         return r;
       },
       IoErrorKind::InvalidData, "tls handshake: tls13: open: ..."},
      {"record cut short", [](Harness&) { return Bytes{23, 3, 3, 0, 40, 1, 2}; }, IoErrorKind::UnexpectedEof,
       "jls: EOF mid-record"},
      {"post-handshake message over the cap",
       [](Harness& h) {
         // A message announcing 2^24 - 1 bytes: its records pile up.
         Bytes out = h.sealed(kTlsHandshake, {4, 0xff, 0xff, 0xff});
         // 4 header bytes and 5 * 16000 body bytes are 80004 bytes of a message that never becomes
         // complete, enough to pass the buffer's cap.
         for (int i = 0; i < 5; ++i) {
           const Bytes more = h.sealed(kTlsHandshake, Bytes(16000, 0));
           out.insert(out.end(), more.begin(), more.end());
         }
         return out;
       },
       IoErrorKind::InvalidData, "tls handshake: jls: post-handshake buffer overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Room for every record at once, so the test can send them all first.
    test::PipeOptions roomy;
    roomy.capacity = 256 * 1024;
    Harness h({}, roomy);
    h.send_raw(c.records(h));
    // Ends the stream so that the record cut short meets an EOF and not an endless wait. In the
    // other cases the error comes up before the end is reached.
    h.run(h.raw_->shutdown());
    const IoError e = h.read_error();
    EXPECT_EQ(e.kind(), c.kind);
    if (c.text.ends_with("...")) {
      EXPECT_TRUE(e.message().starts_with(c.text.substr(0, c.text.size() - 3))) << e.message();
    } else {
      EXPECT_EQ(e.message(), c.text);
    }
  }
}

// Gives each TEST_F a new Harness whose members it can use unqualified. Tests that need special
// pipe options or several connections build their own.
class JlsTest : public ::testing::Test, public Harness {};

// Every kind of record the server sends, delivered one byte per inner read.
TEST(JlsStream, OneByteDelivery) {
  test::PipeOptions one_byte;
  one_byte.max_read_chunk = 1;
  Harness h({}, one_byte);
  const Bytes big = test::pattern_bytes(20000, 9);
  const Bytes two_tickets = repeat(kTicket, 2);
  h.send_raw(kChangeCipherSpec);
  // The cut at byte 30 falls inside the first 44-byte ticket, so the client has to keep the
  // beginning until the next record arrives.
  h.send(kTlsHandshake, Bytes(two_tickets.begin(), two_tickets.begin() + 30));
  h.send(kTlsHandshake, Bytes(two_tickets.begin() + 30, two_tickets.end()));
  h.send(kTlsHandshake, message(24, {0}));
  // The KeyUpdate itself goes out under the old keys and everything after it under the new ones.
  // Updating before the send would make it unreadable to the client.
  tls13_update_traffic_keys(h.server_write_);
  h.send(kTlsApplicationData, jls_stream_bytes_of("one"));
  h.send(kTlsHandshake, message(24, {1}));
  tls13_update_traffic_keys(h.server_write_);
  // 20000 bytes don't fit into one record of at most 16384 plaintext bytes, so the rest, 3616
  // bytes, goes into a second one.
  h.send(kTlsApplicationData, Bytes(big.begin(), big.begin() + 16384));
  h.send(kTlsApplicationData, Bytes(big.begin() + 16384, big.end()));
  h.send(kTlsAlert, {1, 0});
  Bytes want = jls_stream_bytes_of("one");
  want.insert(want.end(), big.begin(), big.end());
  EXPECT_EQ(h.run(test::read_to_end(*h.client_, 5000)), want);
  // Only the second KeyUpdate asked for an answer. That this is the first record from the client,
  // readable with its initial keys, shows the first one drew no reply.
  EXPECT_EQ(h.next_record(), std::pair(kTlsHandshake, Bytes{24, 0, 0, 1, 0}));
}

TEST(JlsStream, CloseNotifyAtEitherLevelEndsReading) {
  // Description 0 ends the stream even at level 2, whereas {2, 40} in the failure table is an
  // error. What follows the alert is never delivered, and reading again keeps reporting the end.
  for (const std::uint8_t level : {1, 2}) {
    Harness h;
    h.send(kTlsApplicationData, jls_stream_bytes_of("last"));
    h.send(kTlsAlert, {level, 0});
    h.send(kTlsApplicationData, jls_stream_bytes_of("ignored"));
    EXPECT_EQ(h.read_some(), jls_stream_bytes_of("last"));
    EXPECT_TRUE(h.read_some().empty());
    EXPECT_TRUE(h.read_some().empty());
  }
}

TEST_F(JlsTest, RecordOfTheLargestLengthIsRead) {
  // 16640 = data + type byte + tag.
  const Bytes data(16640 - 17, 0x3c);
  const Bytes record = sealed(kTlsApplicationData, data);
  // Makes sure the test really hits the limit: 16623 + 1 + 16 = 16640, and 16641 is refused in the
  // failure table. The data is longer than 16384 bytes, so this read is bounded by the record's
  // length and not by that plaintext size.
  ASSERT_EQ((record[3] << 8) | record[4], 16640);
  send_raw(record);
  EXPECT_EQ(run(test::read_exact(*client_, data.size())), data);
}

TEST_F(JlsTest, KeyUpdateRequestedIsAnsweredUnderTheOldKeys) {
  run(test::write_all(*client_, jls_stream_bytes_of("before")));
  send(kTlsHandshake, message(24, {1}));
  tls13_update_traffic_keys(server_write_);
  send(kTlsApplicationData, jls_stream_bytes_of("after"));
  // This read takes in the KeyUpdate on its way to the data and also sends the answer, so the test
  // needs no separate step for it.
  EXPECT_EQ(read_some(), jls_stream_bytes_of("after"));

  EXPECT_EQ(next_record(), std::pair(kTlsApplicationData, jls_stream_bytes_of("before")));
  // The answer: one KeyUpdate (update_not_requested) under the old keys.
  EXPECT_EQ(next_record(), std::pair(kTlsHandshake, Bytes{24, 0, 0, 1, 0}));
  // Only now may the test's copy move on, because the answer just opened was still sealed under
  // the old keys.
  tls13_update_traffic_keys(client_write_);
  run(test::write_all(*client_, jls_stream_bytes_of("later")));
  // An update restarts the sequence at 0, so "later" opens only if the client changed its keys and
  // restarted its count as well.
  EXPECT_EQ(client_write_.sequence(), 0u);
  EXPECT_EQ(next_record(), std::pair(kTlsApplicationData, jls_stream_bytes_of("later")));
}

TEST_F(JlsTest, KeyUpdateNotRequestedChangesOnlyTheReadKeys) {
  send(kTlsHandshake, message(24, {0}));
  tls13_update_traffic_keys(server_write_);
  send(kTlsApplicationData, jls_stream_bytes_of("after"));
  EXPECT_EQ(read_some(), jls_stream_bytes_of("after"));
  run(test::write_all(*client_, jls_stream_bytes_of("reply")));
  // client_write_ was never updated, so opening "reply" with it proves that the write keys stayed
  // the same. Being the first record, it also proves that no answer was sent.
  EXPECT_EQ(next_record(), std::pair(kTlsApplicationData, jls_stream_bytes_of("reply")));
}

// After our close_notify nothing more is sent, not even a requested
// KeyUpdate; reading goes on.
TEST_F(JlsTest, KeyUpdateAfterShutdownGoesUnanswered) {
  run(client_->shutdown());
  send(kTlsHandshake, message(24, {1}));
  tls13_update_traffic_keys(server_write_);
  send(kTlsApplicationData, jls_stream_bytes_of("still here"));
  EXPECT_EQ(read_some(), jls_stream_bytes_of("still here"));
  EXPECT_EQ(next_record(), std::pair(kTlsAlert, Bytes{1, 0}));
  // After the close_notify comes the end of the stream, with no KeyUpdate answer in between.
  EXPECT_TRUE(run(test::read_to_end(*raw_)).empty());
}

// Messages may span records; each whole one counts once.
TEST_F(JlsTest, HandshakeMessagesAcrossRecords) {
  const Bytes two = repeat(kTicket, 2);
  // The first record carries the 4-byte message header and 6 bytes of body. The second completes
  // that ticket and holds another whole one.
  send(kTlsHandshake, Bytes(two.begin(), two.begin() + 10));
  send(kTlsHandshake, Bytes(two.begin() + 10, two.end()));
  send(kTlsApplicationData, jls_stream_bytes_of("data"));
  EXPECT_EQ(read_some(), jls_stream_bytes_of("data"));
}

// The dial hands over the plaintext that followed the server Finished.
TEST_F(JlsTest, ProcessRecordBeforeUse) {
  // The result is the number of whole messages taken from the input. Three bytes don't even
  // complete a message header, so the second call returns 0, which is not an error.
  auto taken = jls_process_record(*client_, kTlsHandshake, repeat(kTicket, 2));
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 2u);
  auto partial = jls_process_record(*client_, kTlsHandshake, Bytes(kTicket.begin(), kTicket.begin() + 3));
  ASSERT_TRUE(partial);
  EXPECT_EQ(*partial, 0u);
}

TEST_F(JlsTest, PrefixIsReadFirst) {
  auto pipe = test::make_pipe();
  // The fixture's client has no prefix, so both ends are replaced. Nothing has been sealed with
  // server_write_ yet, so its sequence still matches that of a new client.
  raw_ = std::move(pipe.b);
  const Bytes first = sealed(kTlsApplicationData, jls_stream_bytes_of("held back"));
  // The handshake read the first record and the start of the second.
  const Bytes second = sealed(kTlsApplicationData, jls_stream_bytes_of("from the socket"));
  Bytes prefix = first;
  prefix.insert(prefix.end(), second.begin(), second.begin() + 3);
  client_ = std::make_unique<JlsStream>(std::move(pipe.a), tls13_traffic_keys(kJlsStreamSuite, kJlsStreamServerSecret),
                                        tls13_traffic_keys(kJlsStreamSuite, kJlsStreamClientSecret), common::ByteQueue(prefix));
  // The prefix holds only 3 of the second record's 5 header bytes, so the stream has to put the
  // header together from prefix and pipe.
  send_raw(Bytes(second.begin() + 3, second.end()));
  EXPECT_EQ(read_some(), jls_stream_bytes_of("held back"));
  EXPECT_EQ(read_some(), jls_stream_bytes_of("from the socket"));
}

TEST_F(JlsTest, WritesAreCutIn16KiBRecords) {
  const Bytes data = test::pattern_bytes(50000, 3);
  EXPECT_EQ(run(client_->write(asio::buffer(data))), 50000u);
  Bytes got;
  // 3 * 16384 + 848 = 50000, all accepted by a single write. The pieces are also joined and
  // compared, so order and content count as well as size.
  for (const std::size_t size : {16384u, 16384u, 16384u, 848u}) {
    auto [type, piece] = next_record();
    EXPECT_EQ(type, kTlsApplicationData);
    EXPECT_EQ(piece.size(), size);
    got.insert(got.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(got, data);
}

TEST_F(JlsTest, ShutdownSendsCloseNotifyOnce) {
  run(client_->shutdown());
  // A second shutdown succeeds without doing anything, while a write after it throws. The records
  // read below confirm that only one alert went out.
  run(client_->shutdown());
  try {
    run(client_->write(asio::buffer("late", 4)));
    ADD_FAILURE() << "write after shutdown succeeded";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoErrorKind::BrokenPipe);
    EXPECT_EQ(e.message(), "jls: write after close_notify");
  }
  EXPECT_EQ(next_record(), std::pair(kTlsAlert, Bytes{1, 0}));
  EXPECT_TRUE(run(test::read_to_end(*raw_)).empty());
}

TEST(JlsStream, InnerWriteZero) {
  test::PipeOptions opts;
  // The pipe towards the server accepts nothing from the first byte on. A write that makes no
  // progress has to become an error, or the client would keep trying the same bytes forever.
  opts.fault = test::PipeFault::write_zero_after(0);
  Harness h(opts);
  try {
    h.run(test::write_all(*h.client_, jls_stream_bytes_of("x")));
    ADD_FAILURE() << "write succeeded";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoErrorKind::WriteZero);
    EXPECT_EQ(e.message(), "jls: write zero");
  }
}

// A write cancelled while its records wait for room counts as written; the
// records go out with the next operation, in order.
class JlsBackPressureTest : public ::testing::Test, public Harness {
 protected:
  // Static because it is called to build the Harness base, before the derived object exists.
  static test::PipeOptions tight() {
    test::PipeOptions o;
    o.capacity = 100;
    return o;
  }
  JlsBackPressureTest() : Harness(tight()) {}
};

TEST_F(JlsBackPressureTest, CancelledWriteCountsTheSealedBytes) {
  const Bytes data = test::pattern_bytes(5000, 4);
  asio::cancellation_signal cancel;
  bool done = false;
  std::exception_ptr error;
  std::size_t n = 0;
  // Spawned by hand and not through run, because the write must stay pending while the test
  // cancels it. 5000 bytes become a record of 5 + 5000 + 1 + 16 = 5022 bytes, of which the pipe
  // holds 100.
  asio::co_spawn(io_, client_->write(asio::buffer(data)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::size_t got) {
                   error = e;
                   n = got;
                   done = true;
                 }));
  // A context that has run out of work stays stopped until restart, and poll would return at once.
  // poll then takes the write as far as the full pipe without blocking.
  io_.restart();
  io_.poll();
  ASSERT_FALSE(done) << "the pipe took the whole record";
  cancel.emit(asio::cancellation_type::terminal);
  while (!done) io_.run_one();
  ASSERT_FALSE(error);
  // The record is already sealed and partly sent, so it can't be taken back. Reporting all 5000
  // bytes tells the caller not to send them again, which would deliver them twice.
  EXPECT_EQ(n, data.size());

  const Bytes more = jls_stream_bytes_of("and more");
  // Most of the first record is still waiting in the client, far more than the pipe can hold, so
  // the server's end has to be read while this write goes on.
  const Bytes rest = run(test::send_then_read(*client_, more, *raw_));
  // Replay the records the server got.
  std::size_t at = 0;
  Bytes plain;
  while (at < rest.size()) {
    const std::size_t len = (std::size_t{rest[at + 3]} << 8) | rest[at + 4];
    auto [type, piece] = open_client_record(Bytes(rest.begin() + static_cast<std::ptrdiff_t>(at),
                                                  rest.begin() + static_cast<std::ptrdiff_t>(at + 5 + len)));
    // Records of other types are opened too, which keeps the sequence number in step, but they add
    // nothing to the data.
    if (type == kTlsApplicationData) plain.insert(plain.end(), piece.begin(), piece.end());
    at += 5 + len;
  }
  Bytes want = data;
  want.insert(want.end(), more.begin(), more.end());
  // The unsent rest of the first record must come out before the new one. A gap, a repeat or a
  // swap would make a record fail to open or change the joined text.
  EXPECT_EQ(plain, want);
}

}  // namespace
}  // namespace vesk::transport

namespace vesk::test {
// Runs the whole contract twice, once with ample buffering and once with 7-byte reads over a
// 1000-byte pipe, where records regularly arrive in fragments.
INSTANTIATE_TYPED_TEST_SUITE_P(Jls, StreamContract, vesk::transport::JlsFactories);
}  // namespace vesk::test
