// RestlsConnection over the in-memory test pipe: the stream contract
// (authenticated on TLS 1.3 and 1.2, and cover mode), and the record
// handling the test drives as the server: script shaping and holding, the
// response rule, useless records, the cover fallback and cover messages,
// the size limits, and the close.
#include "transport/restls_connection.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "common/io_error.hpp"
#include "support/async_test.hpp"
#include "support/restls_server.hpp"
#include "support/stream_contract.hpp"
#include "support/stream_pipe.hpp"
#include "transport/jls_stream.hpp"

namespace vesk::transport {

namespace asio = boost::asio;
using common::IoError;
using common::IoErrorKind;
using Bytes = std::vector<std::uint8_t>;

constexpr Tls13Suite kRestlsConnectionSuite = Tls13Suite::Aes128GcmSha256;
const Bytes kRestlsConnectionClientSecret(32, 0x11);
const Bytes kRestlsConnectionServerSecret(32, 0x22);
const Bytes kMacPrefix = {0x17, 0x03, 0x03, 0x00, 0x02, 0xaa, 0xbb};
const Bytes kTls12ClientKey(16, 0x31);
const Bytes kTls12ServerKey(16, 0x32);
constexpr std::array<std::uint8_t, 4> kTls12ClientIv = {1, 2, 3, 4};
constexpr std::array<std::uint8_t, 4> kTls12ServerIv = {5, 6, 7, 8};

RestlsKeys test_keys() {
  RestlsKeys keys;
  keys.key = restls_derive_key(Bytes{'p', 'w'});
  keys.server_random.fill(0x5a);
  return keys;
}

RestlsScript script_of(std::string_view text) { return *parse_restls_script(text); }

RestlsConnectionParams params(common::BoxedStream inner, bool authenticated, bool tls12, std::string_view script) {
  RestlsConnectionParams p;
  p.inner = std::move(inner);
  p.keys = test_keys();
  p.script = script_of(script);
  p.authenticated = authenticated;
  p.tls12 = tls12;
  if (tls12) {
    p.read_cover.emplace(tls12_record_keys(Tls12Suite::EcdheRsaAes128GcmSha256, kTls12ServerKey, kTls12ServerIv));
    p.write_cover.emplace(tls12_record_keys(Tls12Suite::EcdheRsaAes128GcmSha256, kTls12ClientKey, kTls12ClientIv));
  } else {
    p.read_cover.emplace(tls13_traffic_keys(kRestlsConnectionSuite, kRestlsConnectionServerSecret));
    p.write_cover.emplace(tls13_traffic_keys(kRestlsConnectionSuite, kRestlsConnectionClientSecret));
    p.mac_prefix = kMacPrefix;
  }
  return p;
}

// Authenticated, against the tests' restls server. The script asks for no
// answers: a held write waits for a read of the client, which the suite's
// one-directional cases never make.
template <bool Tls12, std::size_t ReadChunk, std::size_t Capacity>
struct RestlsFactory {
  static asio::awaitable<test::StreamUnderTest> make(asio::any_io_executor) {
    test::PipeOptions opts;
    opts.max_read_chunk = ReadChunk;
    opts.capacity = Capacity;
    auto pipe = test::make_pipe(opts, opts);
    auto stream = std::make_unique<RestlsConnection>(params(std::move(pipe.a), true, Tls12, "300~50,20,0,5000"));
    test::RestlsServerOptions server{test_keys(), Tls12, false, Tls12 ? Bytes{} : kMacPrefix};
    auto peer = std::make_unique<test::RestlsServerStream>(std::move(pipe.b), std::move(server));
    co_return test::StreamUnderTest{std::move(stream), std::move(peer), {}};
  }
};

// Cover mode: a plain TLS 1.3 connection; the peer is a JLS record stream
// with the keys swapped.
struct RestlsCoverFactory {
  static asio::awaitable<test::StreamUnderTest> make(asio::any_io_executor) {
    auto pipe = test::make_pipe();
    auto stream = std::make_unique<RestlsConnection>(params(std::move(pipe.a), false, false, ""));
    auto peer = std::make_unique<JlsStream>(std::move(pipe.b), tls13_traffic_keys(kRestlsConnectionSuite, kRestlsConnectionClientSecret),
                                            tls13_traffic_keys(kRestlsConnectionSuite, kRestlsConnectionServerSecret));
    co_return test::StreamUnderTest{std::move(stream), std::move(peer), {}};
  }
};

using RestlsFactories = ::testing::Types<RestlsFactory<false, SIZE_MAX, 64 * 1024>, RestlsFactory<false, 7, 1000>,
                                         RestlsFactory<true, SIZE_MAX, 64 * 1024>, RestlsCoverFactory>;

namespace {

Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

Bytes restls_connection_message(std::uint8_t type, const Bytes& body) {
  Bytes out = {type, static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 8),
               static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

const Bytes kRestlsConnectionChangeCipherSpec = {20, 3, 3, 0, 1, 1};

// A client on one end of a pipe; the test plays the server with raw records.
class RestlsTest : public ::testing::Test {
 public:
  void start(bool authenticated, bool tls12, std::string_view script, std::size_t capacity = 64 * 1024) {
    test::PipeOptions opts;
    opts.capacity = capacity;
    auto pipe = test::make_pipe(opts, opts);
    raw_ = std::move(pipe.b);
    client_ = std::make_unique<RestlsConnection>(params(std::move(pipe.a), authenticated, tls12, script));
    tls12_ = tls12;
  }
  void SetUp() override { start(true, false, kRestlsDefaultScript); }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return test::run_awaitable(io_, std::move(aw));
  }

  bool nonce() const { return tls12_; }
  // A server tagged record carrying `data`, asking for `count` answers.
  Bytes tagged(const Bytes& data, std::optional<std::uint8_t> count = {}) {
    RecordPlan plan{(nonce() ? kRestlsOverhead12 : kRestlsOverhead13) + data.size(), data.size(), 0,
                    count.has_value(), count.value_or(0)};
    return restls_seal_record(keys_, RestlsDirection::ServerToClient, plan, server_counter_++, data, nonce(), {});
  }
  // A TLS 1.3 tagged record with arbitrary field values and a valid MAC.
  Bytes crafted(std::uint16_t data_len, std::uint8_t command, const Bytes& body) {
    Bytes r = {0x17, 3, 3, 0, 0};
    r.resize(5 + kRestlsTagFields);
    r.insert(r.end(), body.begin(), body.end());
    r[3] = static_cast<std::uint8_t>((r.size() - 5) >> 8);
    r[4] = static_cast<std::uint8_t>(r.size() - 5);
    const auto after = std::span<const std::uint8_t>(r).subspan(5 + kRestlsTagFields);
    const auto mask = restls_hash(keys_, RestlsDirection::ServerToClient, server_counter_,
                                  {after.first(std::min<std::size_t>(after.size(), 32))});
    r[13] = static_cast<std::uint8_t>(data_len >> 8) ^ mask[0];
    r[14] = static_cast<std::uint8_t>(data_len) ^ mask[1];
    r[15] = command ^ mask[2];
    r[16] = mask[3];
    const auto mac = restls_hash(keys_, RestlsDirection::ServerToClient, server_counter_,
                                 {std::span<const std::uint8_t>(r).first(5), std::span<const std::uint8_t>(r).subspan(13)});
    std::copy_n(mac.begin(), 8, r.begin() + 5);
    ++server_counter_;
    return r;
  }
  // A record under the cover keys; the read counter counts it too.
  Bytes cover(std::uint8_t type, const Bytes& data) {
    ++server_counter_;
    return *tls13_seal_record(server_cover_, type, data);
  }
  void send(const Bytes& bytes) { run(test::write_all(*raw_, bytes)); }

  // The next whole record the client sent.
  Bytes next_raw() {
    Bytes record = run(test::read_exact(*raw_, 5));
    const Bytes body = run(test::read_exact(*raw_, (std::size_t{record[3]} << 8) | record[4]));
    record.insert(record.end(), body.begin(), body.end());
    return record;
  }
  // The next client record, opened as a tagged record.
  RestlsTagged next_tagged(Bytes& holder) {
    holder = next_raw();
    const auto prefix = client_counter_ == 0 && !tls12_ ? std::span<const std::uint8_t>(kMacPrefix)
                                                        : std::span<const std::uint8_t>{};
    auto opened = restls_open_tagged(keys_, RestlsDirection::ClientToServer, client_counter_, tls12_, prefix, holder);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    ++client_counter_;
    return opened.value_or(RestlsTagged{});
  }
  // upload_after_hold: the data of the client's next tagged records, `n`
  // bytes in all; the first asked for the answer that started a hold, no
  // later one asks.
  Bytes upload_after_hold(std::size_t n) {
    Bytes got;
    Bytes record;
    while (got.size() < n) {
      const auto t = next_tagged(record);
      EXPECT_EQ(t.command, got.empty() ? kRestlsCommandRespond : kRestlsCommandNone);
      got.insert(got.end(), t.data.begin(), t.data.end());
    }
    return got;
  }
  // settle runs handlers until `done`, for at most a few seconds: a stuck
  // client fails the test instead of hanging it.
  bool settle(const bool& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    io_.restart();
    while (!done && std::chrono::steady_clock::now() < deadline) io_.run_one_until(deadline);
    return done;
  }
  Bytes read_some() {
    Bytes buf(64 * 1024);
    buf.resize(run(client_->read(asio::buffer(buf))));
    return buf;
  }
  IoError read_error() {
    try {
      read_some();
    } catch (const IoError& e) {
      return e;
    }
    ADD_FAILURE() << "read did not fail";
    return IoError(IoErrorKind::Other, "no error");
  }
  // Whether the client has sent anything that is waiting unread.
  bool client_sent_something() {
    std::uint8_t b = 0;
    asio::cancellation_signal cancel;
    bool done = false;
    asio::co_spawn(io_, raw_->read(asio::buffer(&b, 1)),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, std::size_t) { done = true; }));
    io_.restart();
    io_.poll();
    if (done) return true;
    cancel.emit(asio::cancellation_type::terminal);
    while (!done) io_.run_one();
    return false;
  }

  asio::io_context io_;
  std::unique_ptr<test::PipeStream> raw_;
  std::unique_ptr<RestlsConnection> client_;
  RestlsKeys keys_ = test_keys();
  Tls13TrafficKeys server_cover_ = tls13_traffic_keys(kRestlsConnectionSuite, kRestlsConnectionServerSecret);
  std::uint64_t server_counter_ = 0;
  std::uint64_t client_counter_ = 0;
  bool tls12_ = false;
};

TEST_F(RestlsTest, FirstWriteFollowsTheScriptAndTheSecondIsHeld) {
  EXPECT_EQ(run(client_->write(asio::buffer("0123456789", 10))), 10u);
  Bytes record;
  const auto first = next_tagged(record);
  // 250 plus a per-connection draw below 100, plus the 12-byte overhead.
  EXPECT_GE(record.size() - 5, 262u);
  EXPECT_LT(record.size() - 5, 362u);
  EXPECT_EQ(Bytes(first.data.begin(), first.data.end()), bytes_of("0123456789"));
  EXPECT_EQ(first.command, kRestlsCommandRespond);
  EXPECT_EQ(first.count, 1);

  EXPECT_EQ(run(client_->write(asio::buffer("held", 4))), 4u);
  EXPECT_FALSE(client_sent_something());
  // The server's answer releases it, in the second line's shape.
  send(tagged(bytes_of("hi")));
  EXPECT_EQ(read_some(), bytes_of("hi"));
  const auto second = next_tagged(record);
  EXPECT_EQ(Bytes(second.data.begin(), second.data.end()), bytes_of("held"));
  EXPECT_GE(record.size() - 5, 362u);
  EXPECT_LT(record.size() - 5, 462u);
}

TEST_F(RestlsTest, AnswerOfThreeAfterAReleaseSendsTheHeldRecordAndTwoPaddings) {
  start(true, false, "100<1,50,60,70");
  run(client_->write(asio::buffer("a", 1)));
  run(client_->write(asio::buffer("held", 4)));
  Bytes record;
  next_tagged(record);
  send(tagged({}, 3));
  send(tagged(bytes_of("x")));
  EXPECT_EQ(read_some(), bytes_of("x"));
  const auto held = next_tagged(record);
  EXPECT_EQ(Bytes(held.data.begin(), held.data.end()), bytes_of("held"));
  EXPECT_EQ(record.size() - 5, 12u + 50);
  for (const std::size_t len : {60u, 70u}) {
    const auto padding = next_tagged(record);
    EXPECT_TRUE(padding.data.empty());
    EXPECT_EQ(record.size() - 5, 12u + len);
  }
  EXPECT_FALSE(client_sent_something());
}

// A write that would take the held data past its bound parks until the
// reader, handling the server's answer, seals what was held.
TEST_F(RestlsTest, WritePastTheHoldBoundWaitsForTheRelease) {
  start(true, false, "100<1,100,100", 1 << 20);
  const Bytes first = test::pattern_bytes(200001, 5);
  const Bytes second = test::pattern_bytes(100000, 6);
  EXPECT_EQ(run(client_->write(asio::buffer(first.data(), 1))), 1u);
  EXPECT_EQ(run(client_->write(asio::buffer(first.data() + 1, 200000))), 200000u);
  bool done = false;
  std::size_t written = 0;
  asio::co_spawn(io_, client_->write(asio::buffer(second)), [&](std::exception_ptr e, std::size_t n) {
    EXPECT_FALSE(e);
    written = n;
    done = true;
  });
  io_.restart();
  io_.poll();
  EXPECT_FALSE(done) << "the write went past the bound while holding";
  send(tagged(bytes_of("go")));
  EXPECT_EQ(read_some(), bytes_of("go"));
  while (!done) io_.run_one();
  EXPECT_EQ(written, second.size());

  Bytes want = first;
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(upload_after_hold(want.size()), want);
}

// Once the server's side has ended (its end of stream, or a read error) no
// answer can release a hold: a write parked on it goes on, and the held data
// goes out unanswered rather than never.
TEST_F(RestlsTest, EndOfTheReadSideEndsTheHold) {
  const struct {
    const char* name;
    bool fail;
  } cases[] = {{"end of stream", false}, {"read error", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(true, false, "100<1,100,100", 1 << 20);
    client_counter_ = 0;
    const Bytes first = test::pattern_bytes(200001, 5);
    const Bytes second = test::pattern_bytes(100000, 6);
    run(client_->write(asio::buffer(first.data(), 1)));
    run(client_->write(asio::buffer(first.data() + 1, 200000)));
    bool done = false;
    asio::co_spawn(io_, client_->write(asio::buffer(second)), [&](std::exception_ptr e, std::size_t n) {
      EXPECT_FALSE(e);
      EXPECT_EQ(n, second.size());
      done = true;
    });
    io_.restart();
    io_.poll();
    ASSERT_FALSE(done);
    if (c.fail) {
      send(Bytes{0x17, 3, 3, 0, 20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
      EXPECT_EQ(read_error().message(), "restls: record failed authentication");
    } else {
      run(raw_->shutdown());
      EXPECT_TRUE(read_some().empty());
    }
    ASSERT_TRUE(settle(done)) << "the parked write never went on";
    Bytes want = first;
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(upload_after_hold(want.size()), want);
  }
}

TEST_F(RestlsTest, AnswerWithoutAHoldSendsAllRequested) {
  start(true, false, "");
  send(tagged({}, 2));
  send(tagged(bytes_of("x")));
  EXPECT_EQ(read_some(), bytes_of("x"));
  Bytes record;
  for (int i = 0; i < 2; ++i) {
    const auto padding = next_tagged(record);
    EXPECT_TRUE(padding.data.empty());
    EXPECT_GE(record.size() - 5, 31u);
    EXPECT_LE(record.size() - 5, 130u);
  }
}

// The server sends a long run of records asking for answers before it reads
// anything. The client must read them all while its answers wait: a reader
// that stopped to push them into the full pipe would wait for a server that
// waits for it to read. On one thread, that shows as a stall.
TEST_F(RestlsTest, ReaderDoesNotWaitForItsAnswersToBeTaken) {
  start(true, false, "", 4096);
  constexpr int kRecords = 200;
  constexpr std::uint8_t kAsked = 3;
  Bytes flight;
  Bytes want;
  for (int i = 0; i < kRecords; ++i) {
    const Bytes data = test::pattern_bytes(100, static_cast<std::uint32_t>(i));
    const Bytes record = tagged(data, kAsked);
    flight.insert(flight.end(), record.begin(), record.end());
    want.insert(want.end(), data.begin(), data.end());
  }
  bool sent = false;
  asio::co_spawn(io_, test::write_all(*raw_, flight), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    sent = true;
  });
  bool read = false;
  asio::co_spawn(io_, test::read_exact(*client_, want.size()), [&](std::exception_ptr e, Bytes got) {
    EXPECT_FALSE(e);
    EXPECT_EQ(got, want);
    read = true;
  });
  ASSERT_TRUE(settle(read)) << "the client stopped reading";
  EXPECT_TRUE(sent);

  // Every answer arrives, padding only; what the pipe did not take goes
  // with the next operation.
  asio::co_spawn(io_, client_->flush(), [](std::exception_ptr e) { EXPECT_FALSE(e); });
  Bytes record;
  for (int i = 0; i < kRecords * kAsked; ++i) {
    const auto answer = next_tagged(record);
    ASSERT_TRUE(answer.data.empty());
    ASSERT_EQ(answer.command, kRestlsCommandNone);
  }
  EXPECT_FALSE(client_sent_something());
}

TEST_F(RestlsTest, UselessRecordsInARow) {
  struct Case {
    const char* name;
    std::function<Bytes(RestlsTest&)> unit;
  };
  const std::vector<Case> cases = {
      {"empty tagged", [](RestlsTest& t) { return t.tagged({}); }},
      {"ChangeCipherSpec", [](RestlsTest&) { return kRestlsConnectionChangeCipherSpec; }},
      {"cover application data", [](RestlsTest& t) { return t.cover(kTlsApplicationData, bytes_of("cover")); }},
      {"cover ticket", [](RestlsTest& t) { return t.cover(kTlsHandshake, restls_connection_message(4, Bytes(20, 1))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(true, false, "");
    server_counter_ = 0;
    server_cover_ = tls13_traffic_keys(kRestlsConnectionSuite, kRestlsConnectionServerSecret);
    for (int i = 0; i < 32; ++i) send(c.unit(*this));
    send(tagged(bytes_of("d")));  // resets the count
    for (int i = 0; i < 32; ++i) send(c.unit(*this));
    send(tagged(bytes_of("e")));
    EXPECT_EQ(read_some(), bytes_of("d"));
    EXPECT_EQ(read_some(), bytes_of("e"));
    for (int i = 0; i < 33; ++i) send(c.unit(*this));
    const auto e = read_error();
    EXPECT_EQ(e.kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(e.message(), "restls: too many useless records");
  }
}

TEST_F(RestlsTest, RecordsThatFailTheTagFallBackToTheCoverCipher) {
  struct Case {
    const char* name;
    std::function<Bytes(RestlsTest&)> record;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"17 bytes, no data", [](RestlsTest& t) { return t.crafted(0, 0, {}); }, true},
      {"16 bytes", [](RestlsTest&) { return Bytes{0x17, 3, 3, 0, 11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}; }, false},
      {"command 2", [](RestlsTest& t) { return t.crafted(0, 2, Bytes(5, 0)); }, false},
      {"length past the record", [](RestlsTest& t) { return t.crafted(6, 0, Bytes(5, 0)); }, false},
      {"MAC under another counter",
       [](RestlsTest& t) {
         ++t.server_counter_;
         return t.tagged(bytes_of("late"));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(true, false, "");
    server_counter_ = 0;
    send(c.record(*this));
    if (c.accepted) {
      send(tagged(bytes_of("next")));
      EXPECT_EQ(read_some(), bytes_of("next"));
    } else {
      const auto e = read_error();
      EXPECT_EQ(e.kind(), IoErrorKind::InvalidData);
      EXPECT_EQ(e.message(), "restls: record failed authentication");
    }
  }
}

TEST_F(RestlsTest, CoverMessagesAndAlerts) {
  // A ticket is dropped; a KeyUpdate asking for ours moves both directions.
  send(cover(kTlsHandshake, restls_connection_message(4, Bytes(30, 9))));
  send(cover(kTlsHandshake, restls_connection_message(24, {1})));
  tls13_update_traffic_keys(server_cover_);
  send(cover(kTlsApplicationData, bytes_of("dropped")));
  send(tagged(bytes_of("after")));
  EXPECT_EQ(read_some(), bytes_of("after"));
  auto client_cover = tls13_traffic_keys(kRestlsConnectionSuite, kRestlsConnectionClientSecret);
  auto update = next_raw();
  auto opened = tls13_open_record(client_cover, std::span<const std::uint8_t, 5>(update.data(), 5),
                                  std::span(update).subspan(5));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->content_type, kTlsHandshake);
  EXPECT_EQ(Bytes(opened->data.begin(), opened->data.end()), restls_connection_message(24, {0}));

  send(cover(kTlsHandshake, restls_connection_message(0, {})));
  EXPECT_EQ(read_error().message(), "restls: cover renegotiation unsupported");

  start(true, false, "");
  server_cover_ = tls13_traffic_keys(kRestlsConnectionSuite, kRestlsConnectionServerSecret);
  send(cover(kTlsAlert, {2, 40}));
  auto e = read_error();
  EXPECT_EQ(e.kind(), IoErrorKind::ConnectionAborted);
  EXPECT_EQ(e.message(), "restls: cover alert");

  start(true, false, "");
  server_cover_ = tls13_traffic_keys(kRestlsConnectionSuite, kRestlsConnectionServerSecret);
  send(Bytes{21, 3, 3, 0, 2, 2, 40});
  EXPECT_EQ(read_error().message(), "restls: alert record");

  start(true, false, "");
  server_cover_ = tls13_traffic_keys(kRestlsConnectionSuite, kRestlsConnectionServerSecret);
  send(cover(kTlsAlert, {1, 0}));
  EXPECT_TRUE(read_some().empty());
  EXPECT_TRUE(read_some().empty());
}

TEST_F(RestlsTest, OversizedCoverHandshakeFails) {
  start(true, false, "", 256 * 1024);
  const Bytes big(16000, 0);
  // A message announcing 70,000 bytes never completes within the bound.
  Bytes head = {4, 0x01, 0x11, 0x70};
  head.insert(head.end(), big.begin(), big.end());
  send(cover(kTlsHandshake, head));
  for (int i = 0; i < 3; ++i) send(cover(kTlsHandshake, big));
  send(cover(kTlsHandshake, big));
  EXPECT_EQ(read_error().message(), "restls: oversized cover handshake message");
}

TEST_F(RestlsTest, RecordSizeLimitDependsOnTheVersion) {
  // 16641 bytes announced: over the TLS 1.3 limit, within TLS 1.2's.
  const Bytes header = {0x17, 3, 3, 0x41, 0x01};
  send(header);
  const auto e = read_error();
  EXPECT_EQ(e.kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(e.message(), "restls: record too large");

  start(true, true, "");
  send(tagged(Bytes(16641 - kRestlsOverhead12, 'z')));
  EXPECT_EQ(read_some().size(), 16641 - kRestlsOverhead12);
}

TEST_F(RestlsTest, Tls12NoncesAndCoverRecords) {
  start(true, true, "");
  auto server_cover = tls12_record_keys(Tls12Suite::EcdheRsaAes128GcmSha256, kTls12ServerKey, kTls12ServerIv);
  send(tagged(bytes_of("one")));
  EXPECT_EQ(read_some(), bytes_of("one"));
  // A cover record whose explicit nonce the cover counter supplies: the
  // client rewrites it before opening, whatever the wire says.
  auto record = *tls12_seal_record(server_cover, kTlsApplicationData, bytes_of("cover"));
  std::fill_n(record.begin() + 5, 8, 0xee);
  send(record);
  ++server_counter_;
  // A tagged record whose nonce is not counter + 1 is a cover record; this
  // one does not open under the cover keys either.
  send(tagged(bytes_of("two")));
  auto stale = tagged(bytes_of("stale"));
  stale[12] ^= 1;
  EXPECT_EQ(read_some(), bytes_of("two"));
  send(stale);
  EXPECT_EQ(read_error().message(), "restls: record failed authentication");

  // The client's records carry counter + 1 as explicit nonce.
  start(true, true, "");
  client_counter_ = 0;
  run(client_->write(asio::buffer("abc", 3)));
  Bytes raw;
  const auto opened = next_tagged(raw);
  EXPECT_EQ(Bytes(opened.data.begin(), opened.data.end()), bytes_of("abc"));
  EXPECT_EQ(Bytes(raw.begin() + 5, raw.begin() + 13), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST_F(RestlsTest, CoverModeIsPlainTls) {
  start(false, false, kRestlsDefaultScript);
  send(kRestlsConnectionChangeCipherSpec);
  send(cover(kTlsHandshake, restls_connection_message(4, Bytes(10, 1))));
  send(cover(kTlsApplicationData, {}));
  send(cover(kTlsApplicationData, bytes_of("plain")));
  EXPECT_EQ(read_some(), bytes_of("plain"));
  const Bytes data = test::pattern_bytes(20000, 3);
  EXPECT_EQ(run(client_->write(asio::buffer(data))), data.size());
  auto client_cover = tls13_traffic_keys(kRestlsConnectionSuite, kRestlsConnectionClientSecret);
  Bytes got;
  for (const std::size_t size : {16384u, 3616u}) {
    auto r = next_raw();
    auto opened = tls13_open_record(client_cover, std::span<const std::uint8_t, 5>(r.data(), 5), std::span(r).subspan(5));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->data.size(), size);
    got.insert(got.end(), opened->data.begin(), opened->data.end());
  }
  EXPECT_EQ(got, data);
  // A tagged record means nothing here.
  send(tagged(bytes_of("x")));
  EXPECT_EQ(read_error().message(), "restls: bad cover record");

  start(false, false, "");
  server_cover_ = tls13_traffic_keys(kRestlsConnectionSuite, kRestlsConnectionServerSecret);
  send(cover(25, {1}));
  const auto e = read_error();
  EXPECT_EQ(e.kind(), IoErrorKind::ConnectionAborted);
  EXPECT_EQ(e.message(), "restls: cover record type 25");
}

TEST_F(RestlsTest, ShutdownSendsHeldDataThenCloseNotify) {
  run(client_->write(asio::buffer("first", 5)));
  run(client_->write(asio::buffer("held", 4)));
  run(client_->shutdown());
  Bytes record;
  EXPECT_EQ(next_tagged(record).command, kRestlsCommandRespond);
  const auto held = next_tagged(record);
  EXPECT_EQ(Bytes(held.data.begin(), held.data.end()), bytes_of("held"));
  auto client_cover = tls13_traffic_keys(kRestlsConnectionSuite, kRestlsConnectionClientSecret);
  auto close = next_raw();
  auto opened = tls13_open_record(client_cover, std::span<const std::uint8_t, 5>(close.data(), 5),
                                  std::span(close).subspan(5));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->content_type, kTlsAlert);
  EXPECT_EQ(Bytes(opened->data.begin(), opened->data.end()), (Bytes{1, 0}));
  EXPECT_TRUE(run(test::read_to_end(*raw_)).empty());
}

}  // namespace
}  // namespace vesk::transport

namespace vesk::test {
INSTANTIATE_TYPED_TEST_SUITE_P(Restls, StreamContract, vesk::transport::RestlsFactories);
}  // namespace vesk::test
