// The shadow-tls data streams over the in-memory test pipe: the stream
// contract with the server's records delivered one byte at a time, the
// version-3 read path (late handshake records, forged tags, alerts, foreign
// record types) and the version-2 first write and record types. Also the
// handshake shim, driven by the test as the TLS library and the server.
#include "transport/shadow_tls_stream.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto/digest.hpp"
#include "common/io_error.hpp"
#include "support/async_test.hpp"
#include "support/stream_contract.hpp"
#include "support/stream_pipe.hpp"
#include "transport/shadow_tls_shim.hpp"

namespace vesk::transport {

namespace asio = boost::asio;
using common::IoError;
using common::IoErrorKind;
using Bytes = std::vector<std::uint8_t>;

// Shared by the keyed HMACs and the shim's state. The tests recompute the expected tags from this
// same value, so both sides of a comparison change with it.
const Bytes kPassword = {'s', 'e', 'c', 'r', 'e', 't'};

// hmac_for: HMAC(password) fed with `seed`, as the directions are keyed.
inline ShadowTlsHmac hmac_for(std::string_view seed) {
  // Each call builds a new HMAC. Two ends given the same seed therefore start equal and then
  // advance on their own, which lets a test mirror a stream's state without touching it.
  ShadowTlsHmac h(kPassword);
  h.update({reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()});
  return h;
}

// The pipe delivers the server's bytes to the stream one byte per read.
inline test::PipeOptions one_byte_reads() {
  test::PipeOptions o;
  // With one byte per read, every record header, tag and body arrives split. A reader that
  // expected a whole 5-byte header from one read would fail here.
  o.max_read_chunk = 1;
  return o;
}

// The client stream and, as its peer, a version-3 stream with the
// directions swapped.
struct ShadowTlsV3Factory {
  static asio::awaitable<test::StreamUnderTest> make(asio::any_io_executor) {
    auto pipe = test::make_pipe(test::PipeOptions{}, one_byte_reads());
    // The third argument keys what a stream writes and the fourth what it reads, so the two ends
    // have "C" and "S" crossed. Neither gets an HMAC for late handshake records, since nothing
    // here sends any.
    auto stream = std::make_unique<ShadowTlsV3Stream>(std::move(pipe.a), std::nullopt, hmac_for("C"), hmac_for("S"));
    auto peer = std::make_unique<ShadowTlsV3Stream>(std::move(pipe.b), std::nullopt, hmac_for("S"), hmac_for("C"));
    co_return test::StreamUnderTest{std::move(stream), std::move(peer), {}};
  }
};

// V2ServerEnd: the server's side of version 2: plain application data
// records both ways, the 8-byte tag taken off the client's first record.
class V2ServerEnd final : public common::ProxyStream {
 public:
  explicit V2ServerEnd(common::BoxedStream inner) : inner_(std::move(inner)) {}
  asio::awaitable<std::size_t> read(asio::mutable_buffer buf) override {
    // A record without payload leaves rest_ empty, so the loop reads on. Returning 0 for it would
    // tell the caller that the stream had ended.
    while (rest_.empty()) {
      if (co_await common::read_tls_record(*inner_, record_, "v2-server", nullptr, nullptr, true) ==
          common::RecordRead::CleanEof)
        co_return 0;
      // record_.buf still holds the 5-byte header. The first record also loses its 8-byte tag,
      // hence 13: a first record carrying "hi" has 15 bytes, of which 2 remain. The first record
      // must have at least 13 bytes for this subspan to be valid.
      rest_ = std::span(record_.buf).subspan(first_ ? 13 : 5);
      first_ = false;
    }
    // A buffer smaller than the record takes a part of it, and the remainder stays in rest_ for
    // the next call.
    const std::size_t n = std::min(buf.size(), rest_.size());
    std::memcpy(buf.data(), rest_.data(), n);
    rest_ = rest_.subspan(n);
    co_return n;
  }
  asio::awaitable<std::size_t> write(asio::const_buffer buf) override {
    // The server's records carry no tag in either the first or later writes, so the same framing
    // call serves them all.
    shadow_tls_v2_frame(out_, {static_cast<const std::uint8_t*>(buf.data()), buf.size()});
    co_await common::write_pending_bytes(*inner_, out_, "v2-server");
    co_return buf.size();
  }
  asio::awaitable<void> flush() override { co_await inner_->flush(); }
  asio::awaitable<void> shutdown() override { co_await inner_->shutdown(); }

 private:
  common::BoxedStream inner_;
  common::RecordReadState record_;
  // A view into record_.buf, not a copy. It must be used up before the next record is read into
  // that buffer, which the loop condition in read() ensures.
  std::span<const std::uint8_t> rest_;
  bool first_ = true;
  common::ByteQueue out_;
};

// The first write of version 2 is one record whatever its size, so the
// contract starts after it.
struct ShadowTlsV2Factory {
  static asio::awaitable<test::StreamUnderTest> make(asio::any_io_executor) {
    auto pipe = test::make_pipe(test::PipeOptions{}, one_byte_reads());
    // The tag's value is arbitrary, because V2ServerEnd removes those 8 bytes without comparing
    // them.
    auto stream = std::make_unique<ShadowTlsV2Stream>(std::move(pipe.a), std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8});
    auto peer = std::make_unique<V2ServerEnd>(std::move(pipe.b));
    const Bytes hello = {'h', 'i'};
    // This uses up the one tagged record. Later writes are split into plain records, which is the
    // behaviour the contract is run against.
    co_await test::write_all(*stream, hello);
    // Reading the two bytes also clears the peer's first_, so both ends are past the tag when the
    // contract begins. Failure is thrown because the ASSERT macros use a plain return, which a
    // coroutine can't contain.
    if (co_await test::read_exact(*peer, 2) != hello) throw std::logic_error("first write lost");
    co_return test::StreamUnderTest{std::move(stream), std::move(peer), {}};
  }
};

using ShadowTlsFactories = ::testing::Types<ShadowTlsV3Factory, ShadowTlsV2Factory>;

namespace {

Bytes shadow_tls_stream_bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

ShadowTlsShim::Mode v3_mode() {
  ShadowTlsV3State state;
  // Only the password is set. The session id is filled in by the shim once it has patched a
  // ClientHello, which a test below checks.
  state.password = kPassword;
  return state;
}

Bytes record(std::uint8_t type, const Bytes& body) {
  // The length is big-endian and counts the body alone: a body of 16388 bytes gives 0x40, 0x04.
  // Two bytes can describe at most 65535, so callers must stay within that.
  Bytes out = {type, 3, 3, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// tagged: a version-3 data record under `hmac`; `feed_tag` chains it as the
// data direction does.
Bytes tagged(ShadowTlsHmac& hmac, const Bytes& data, bool feed_tag = true) {
  // The caller's HMAC is advanced by reference, so records must be built in the order in which
  // they are sent. The tag covers the data and all that was fed before it, but not the record
  // header.
  hmac.update(data);
  const auto tag = hmac.tag<4>();
  // In the data direction the next tag also covers this one. Late handshake records are built
  // without this step, so their tags cover only the data sent so far.
  if (feed_tag) hmac.update(tag);
  Bytes body(tag.begin(), tag.end());
  body.insert(body.end(), data.begin(), data.end());
  return record(23, body);
}

// The parts are passed as a braced list, whose elements are evaluated from left to right. Calls to
// tagged() inside it thus advance the HMAC in wire order, which ordinary function arguments would
// not guarantee.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class ShadowTlsV3Read : public test::AsyncTest {
 protected:
  // The client under test, whose server side the test writes by hand.
  void start() {
    pipe = test::make_pipe(test::PipeOptions{}, one_byte_reads());
    // The first HMAC recognises handshake records that arrive late, the second keys the client's
    // writes and the third its reads. The cases rebuild the server's side from the same seeds.
    client = std::make_unique<ShadowTlsV3Stream>(std::move(pipe.a), hmac_for("random"), hmac_for("C"), hmac_for("S"));
  }

  test::PipePair pipe;
  std::unique_ptr<ShadowTlsV3Stream> client;

  // read_all reads until end of stream or an error, whose text it returns.
  std::pair<Bytes, std::string> read_all() {
    // Bytes read before an error are kept and returned with its text, so a case can show that good
    // records were delivered ahead of the bad one.
    Bytes got;
    std::string error;
    try {
      std::uint8_t buf[7];
      while (const std::size_t n = run(client->read(asio::buffer(buf)))) got.insert(got.end(), buf, buf + n);
    } catch (const IoError& e) {
      error = e.message();
    }
    return {got, error};
  }
};

TEST_F(ShadowTlsV3Read, RecordsOfTheServer) {
  struct Case {
    const char* name;
    // Receives both of the server's HMACs in their starting state, since the loop makes new ones
    // for each case.
    std::function<Bytes(ShadowTlsHmac& sr, ShadowTlsHmac& s)> wire;
    Bytes data;
    std::string error;
    // Tells whether the client must answer with a made-up alert record. It does so for records it
    // rejects, but not when the server sent an alert or the stream ended.
    bool bogus_alert;
  };
  const Case cases[] = {
      {"late handshake records are skipped",
       [](auto& sr, auto& s) {
         // The data record is tagged as if it were the first under `s`. Skipped records must
         // therefore leave the client's data HMAC as it was, or "data" would fail verification.
         return cat({tagged(sr, Bytes(40, 1), false), tagged(sr, Bytes(3, 2), false), tagged(s, shadow_tls_stream_bytes_of("data"))});
       },
       shadow_tls_stream_bytes_of("data"), "", false},
      {"an empty data record delivers nothing",
       [](auto&, auto& s) { return cat({tagged(s, {}), tagged(s, shadow_tls_stream_bytes_of("x"))}); }, shadow_tls_stream_bytes_of("x"), "", false},
      {"hmac_sr is not consulted after the first data record",
       [](auto& sr, auto& s) { return cat({tagged(s, shadow_tls_stream_bytes_of("ok")), tagged(sr, shadow_tls_stream_bytes_of("late"), false)}); },
       shadow_tls_stream_bytes_of("ok"), "shadow-tls: application data verification failed", true},
      {"a record tagged with neither key",
       [](auto&, auto&) {
         // The header and length are well formed and only the key is unknown, so the tag check
         // alone has to reject this record.
         ShadowTlsHmac other = hmac_for("other");
         return tagged(other, shadow_tls_stream_bytes_of("forged"));
       },
       {}, "shadow-tls: application data verification failed", true},
      {"a tag that does not chain",
       [](auto&, auto& s) { return cat({tagged(s, shadow_tls_stream_bytes_of("a"), false), tagged(s, shadow_tls_stream_bytes_of("b"))}); },
       shadow_tls_stream_bytes_of("a"), "shadow-tls: application data verification failed", true},
      {"wrong version bytes",
       [](auto&, auto& s) {
         Bytes r = tagged(s, shadow_tls_stream_bytes_of("v"));
         // The tag doesn't cover the header, so it is still correct here. The refusal must come
         // from comparing the version bytes.
         r[1] = 1;
         return r;
       },
       {}, "shadow-tls: application data verification failed", true},
      {"a record of 8 bytes", [](auto&, auto&) { return record(23, {1, 2, 3}); }, {},
       "shadow-tls: application data verification failed", true},
      {"an alert", [](auto&, auto& s) { return cat({tagged(s, shadow_tls_stream_bytes_of("a")), record(21, {2, 40})}); },
       shadow_tls_stream_bytes_of("a"), "shadow-tls: remote alert", false},
      {"a handshake record", [](auto&, auto&) { return record(22, {1}); }, {},
       "shadow-tls: unexpected TLS record type 22", true},
      {"end of stream inside a record", [](auto&, auto& s) {
         const Bytes whole = tagged(s, shadow_tls_stream_bytes_of("abc"));
         // The whole record is 5 + 4 + 3 = 12 bytes. Cutting it at 8 leaves the header and three
         // of the four tag bytes, so the stream ends while a record is still owed.
         return Bytes(whole.begin(), whole.begin() + 8);
       },
       {}, "shadow-tls: EOF mid-record", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    ShadowTlsHmac sr = hmac_for("random");
    ShadowTlsHmac s = hmac_for("S");
    // The server's bytes are all written, and its side closed, before the client reads. The close
    // gives the cases without an error their end of stream.
    run(test::write_all(*pipe.b, c.wire(sr, s)));
    run(pipe.b->shutdown());
    const auto [got, error] = read_all();
    EXPECT_EQ(got, c.data);
    EXPECT_EQ(error, c.error);
    // Destroying the client closes its end of the pipe, so that the read to the end below can
    // finish.
    client.reset();
    const Bytes sent = run(test::read_to_end(*pipe.b));
    if (c.bogus_alert) {
      // 31 is the 5-byte header plus a body of 26 bytes. The size is asserted first because the
      // next line takes five bytes from `sent`.
      ASSERT_EQ(sent.size(), 31u);
      EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 5), (Bytes{21, 3, 3, 0, 26}));
    } else {
      EXPECT_TRUE(sent.empty());
    }
  }
}

TEST_F(ShadowTlsV3Read, WritesChainTheirTags) {
  start();
  // 16384 bytes fill exactly one data record, whose length field becomes 16388 with the tag. The
  // expected bytes below would differ if the write were split.
  run(test::write_all(*client, Bytes(16384, 7)));
  run(test::write_all(*client, shadow_tls_stream_bytes_of("next")));
  run(client->shutdown());
  const Bytes sent = run(test::read_to_end(*pipe.b));
  ShadowTlsHmac c = hmac_for("C");
  // One HMAC builds both expected records, so the tag of "next" covers the first record's data and
  // its tag as well.
  EXPECT_EQ(sent, cat({tagged(c, Bytes(16384, 7)), tagged(c, shadow_tls_stream_bytes_of("next"))}));
}

class ShadowTlsV2Write : public test::AsyncTest {};

TEST_F(ShadowTlsV2Write, FirstWriteIsOneTaggedRecord) {
  // The three writes put 105561 bytes on the wire, headers and tag included, before the test reads
  // any of them. The pipe's capacity is raised to hold them.
  auto pipe = test::make_pipe(test::PipeOptions{.capacity = 1 << 20}, test::PipeOptions{});
  const std::array<std::uint8_t, 8> tag = {9, 8, 7, 6, 5, 4, 3, 2};
  ShadowTlsV2Stream client(std::move(pipe.a), tag);
  // A first write one byte past the record's room is taken in part (a
  // relay hands 64 KiB at once); the byte left over goes out next.
  EXPECT_EQ(run(client.write(asio::buffer(Bytes(65528, 1)))), 65527u);
  // The byte left over travels in a record of its own without the 8-byte tag, hence the length of
  // 1 below. The temporary buffer lives until run() has returned, so the write can refer to it.
  EXPECT_EQ(run(client.write(asio::buffer(Bytes(1, 1)))), 1u);
  EXPECT_EQ(run(client.write(asio::buffer(Bytes(40000, 2)))), 40000u);
  run(client.shutdown());
  const Bytes sent = run(test::read_to_end(*pipe.b));
  std::vector<std::size_t> lengths;
  // Each step jumps over a header and its body: the first record has 5 + 65535 bytes, so the
  // second header is at 65540. lengths.back() is safe to use because the step runs only after a
  // push.
  for (std::size_t at = 0; at + 5 <= sent.size(); at += 5 + lengths.back()) {
    EXPECT_EQ(sent[at], 23);
    lengths.push_back((std::size_t{sent[at + 3]} << 8) | sent[at + 4]);
  }
  // 65527 bytes and the 8-byte tag make 65535, the most a two-byte length can hold. The last write
  // is cut into records of at most 16384: 40000 = 16384 + 16384 + 7232.
  EXPECT_EQ(lengths, (std::vector<std::size_t>{65535, 1, 16384, 16384, 7232}));
  EXPECT_EQ(Bytes(sent.begin() + 5, sent.begin() + 13), Bytes(tag.begin(), tag.end()));
}

TEST_F(ShadowTlsV2Write, ReadsTheHandshakeLeftoversThenRecordsOfTypeDataOnly) {
  auto pipe = test::make_pipe(test::PipeOptions{}, one_byte_reads());
  const Bytes first = record(23, shadow_tls_stream_bytes_of("ahead"));
  // The three bytes stand for what the handshake had already read. They end inside the 5-byte
  // header, so the stream must join them with bytes from the pipe. The client writes nothing here,
  // so its tag plays no part.
  ShadowTlsV2Stream client(std::move(pipe.a), {}, common::ByteQueue(std::span(first).first(3)));
  run(test::write_all(*pipe.b, cat({Bytes(first.begin() + 3, first.end()), record(23, shadow_tls_stream_bytes_of("!")), record(22, {1})})));
  // Six bytes need both records, "ahead" and "!", with the first begun in the leftovers and
  // finished from the pipe.
  EXPECT_EQ(run(test::read_exact(client, 6)), shadow_tls_stream_bytes_of("ahead!"));
  try {
    // The server's side is still open, so the error must come from the record's type and not from
    // an end of stream.
    run(test::read_to_end(client));
    ADD_FAILURE() << "a handshake record was read as data";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(e.message(), "shadow-tls: unexpected TLS record type 22");
  }
}

// The shim between a client (the test, as the TLS library) and the server.
class ShadowTlsShimTest : public test::AsyncTest {
 protected:
  static Bytes client_hello(std::size_t session_id_len) {
    // The three bytes after the type hold the message length and are filled in below. With a
    // 32-byte session id the message is 79 bytes, the length 75 and the whole record 84.
    Bytes body = {1, 0, 0, 0, 3, 3};
    body.insert(body.end(), 32, 0x11);
    body.push_back(static_cast<std::uint8_t>(session_id_len));
    body.insert(body.end(), session_id_len, 0x5a);
    body.insert(body.end(), {0, 2, 0x13, 0x01, 1, 0, 0, 0});
    // The length excludes the 4-byte handshake header. Only its lower two bytes are written, which
    // is enough for these sizes; the top one stays 0.
    const std::size_t len = body.size() - 4;
    body[2] = static_cast<std::uint8_t>(len >> 8);
    body[3] = static_cast<std::uint8_t>(len);
    return record(22, body);
  }
};

TEST_F(ShadowTlsShimTest, ClientHelloWithoutSessionIdPassesVersions1And2AndFailsVersion3) {
  const Bytes hello = client_hello(0);
  for (int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    auto pipe = test::make_pipe();
    ShadowTlsShim::Mode mode = ShadowTlsShim::Plain{};
    if (version == 2) mode = ShadowTlsShim::Hashing{hmac_for("")};
    if (version == 3) mode = v3_mode();
    ShadowTlsShim shim(std::move(pipe.a), std::move(mode));
    if (version == 3) {
      try {
        // Version 3 has to put its tag into the session id, so without one it must fail the write
        // and not send an unpatched hello.
        run(shim.write(asio::buffer(hello)));
        ADD_FAILURE() << "patched a ClientHello without session id";
      } catch (const IoError& e) {
        EXPECT_EQ(e.kind(), IoErrorKind::InvalidData);
        EXPECT_EQ(e.message(),
                  "shadow-tls: ClientHello has no 32-byte session id to patch (v3 needs TLS 1.3 middlebox-compat mode)");
      }
      continue;
    }
    run(test::write_all(shim, hello));
    EXPECT_EQ(run(test::read_exact(*pipe.b, hello.size())), hello);
  }
}

TEST_F(ShadowTlsShimTest, Version3PatchesWholeRecordsWrittenInAnyPieces) {
  auto pipe = test::make_pipe();
  ShadowTlsShim shim(std::move(pipe.a), v3_mode());
  const Bytes hello = client_hello(32);
  const Bytes ccs = record(20, {1});
  // The hello in two writes, the second also holding all of the next record
  // and the first byte of a third (a second hello, as after a retry request).
  const Bytes wire = cat({hello, ccs, hello});
  // wire is 84 + 6 + 84 = 174 bytes. The writes cover 0 to 9, 10 to 90 and 91 to 173, so the
  // second ends one byte into the third record. Each must report all its bytes as taken, even
  // while a record is incomplete.
  EXPECT_EQ(run(shim.write(asio::buffer(wire.data(), 10))), 10u);
  EXPECT_EQ(run(shim.write(asio::buffer(wire.data() + 10, hello.size() + ccs.size() - 9))), hello.size() + ccs.size() - 9);
  EXPECT_EQ(run(shim.write(asio::buffer(wire.data() + hello.size() + ccs.size() + 1, hello.size() - 1))),
            hello.size() - 1);
  // Patching replaces bytes inside the session id and leaves every length alone, so exactly as
  // many bytes come out as went in.
  const Bytes sent = run(test::read_exact(*pipe.b, wire.size()));
  ASSERT_TRUE(shim.v3_state()->session_id);
  // The state keeps the id the TLS library wrote, not the patched one, so that the server's echo
  // can later be turned back into what the library expects.
  EXPECT_EQ(Bytes(shim.v3_state()->session_id->begin(), shim.v3_state()->session_id->end()), Bytes(32, 0x5a));
  for (const std::size_t at : {std::size_t{0}, hello.size() + ccs.size()}) {
    Bytes zeroed(sent.begin() + static_cast<std::ptrdiff_t>(at + 5), sent.begin() + static_cast<std::ptrdiff_t>(at + hello.size()));
    // Without the record header the session id starts at 39: type 1, length 3, version 2, random
    // 32, id length 1. It ends at 70, and its last four bytes, 67 to 70, are the tag.
    EXPECT_NE(Bytes(zeroed.begin() + 39, zeroed.begin() + 71), Bytes(32, 0x5a));
    const Bytes tag(zeroed.begin() + 67, zeroed.begin() + 71);
    // The tag was computed while its own four bytes were zero, so they are cleared before the HMAC
    // is taken again.
    std::fill(zeroed.begin() + 67, zeroed.begin() + 71, 0);
    const auto want = common::crypto::hmac(common::crypto::HashKind::Sha1, kPassword, zeroed);
    EXPECT_EQ(tag, Bytes(want.bytes().begin(), want.bytes().begin() + 4));
  }
  EXPECT_EQ(Bytes(sent.begin() + static_cast<std::ptrdiff_t>(hello.size()),
                  sent.begin() + static_cast<std::ptrdiff_t>(hello.size() + ccs.size())),
            ccs);
}

TEST_F(ShadowTlsShimTest, Version2HashesEveryByteReceived) {
  auto pipe = test::make_pipe(test::PipeOptions{}, one_byte_reads());
  ShadowTlsShim shim(std::move(pipe.a), ShadowTlsShim::Hashing{shadow_tls_new_hmac(kPassword)});
  const Bytes server = test::pattern_bytes(20000, 4);
  run(test::write_all(*pipe.b, server));
  run(pipe.b->shutdown());
  EXPECT_EQ(run(test::read_to_end(shim, 1000)), server);
  const auto want = common::crypto::hmac(common::crypto::HashKind::Sha1, kPassword, server);
  // The tag is the first 8 of the 20 digest bytes. std::get would throw if the shim had changed to
  // another mode.
  EXPECT_EQ(std::get<ShadowTlsShim::Hashing>(shim.mode()).hmac.tag<8>(),
            (std::array<std::uint8_t, 8>{want.bytes()[0], want.bytes()[1], want.bytes()[2], want.bytes()[3],
                                         want.bytes()[4], want.bytes()[5], want.bytes()[6], want.bytes()[7]}));
}

TEST_F(ShadowTlsShimTest, Version3ReadsWholeRecordsAndEndsOnlyWithAnError) {
  auto pipe = test::make_pipe(test::PipeOptions{}, one_byte_reads());
  ShadowTlsShim shim(std::move(pipe.a), v3_mode());
  const Bytes ccs = record(20, {1});
  run(test::write_all(*pipe.b, cat({ccs, ccs})));
  run(pipe.b->shutdown());
  EXPECT_EQ(run(test::read_exact(shim, 12)), cat({ccs, ccs}));
  try {
    std::uint8_t b;
    // Both records have been read whole, so the stream ends on a record boundary. Version 3 still
    // reports an error there and doesn't return 0.
    run(shim.read(asio::buffer(&b, 1)));
    ADD_FAILURE() << "end of stream read as clean";
  } catch (const IoError& e) {
    EXPECT_EQ(e.message(), "shadow-tls: EOF mid-record");
  }
}

}  // namespace
}  // namespace vesk::transport

namespace vesk::test {
// The contract suite is declared in vesk::test, and googletest needs it instantiated in that same
// namespace. Its tests run once for each factory in the list.
INSTANTIATE_TYPED_TEST_SUITE_P(ShadowTls, StreamContract, vesk::transport::ShadowTlsFactories);
}  // namespace vesk::test
