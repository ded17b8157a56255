// Record and plaintext handshake reading: the record size bound, where the
// stream may end, ServerHello assembly over records, the ChangeCipherSpec
// allowance and every refusal.
#include "transport/tls13_plaintext_reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/io_error.hpp"
#include "support/async_test.hpp"
#include "support/stream_pipe.hpp"

namespace vesk::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Puts the five-byte header in front of the body, with the length in two big-endian bytes: 18433
// becomes 0x48 0x01. The casts drop higher bits, so a body must stay below 65536 bytes.
Bytes tls13_plaintext_reader_record(std::uint8_t type, const Bytes& body) {
  Bytes r = {type, 0x03, 0x03, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

// A handshake header has a type and a 24-bit big-endian length that does not count the header. A
// body of 90 gives 00 00 5a and a message of 94 bytes.
Bytes handshake_message(std::uint8_t type, std::size_t body_len, std::uint8_t fill = 0x42) {
  Bytes m = {type, static_cast<std::uint8_t>(body_len >> 16), static_cast<std::uint8_t>(body_len >> 8),
             static_cast<std::uint8_t>(body_len)};
  // Resizing appends the fill after the four header bytes and leaves those unchanged.
  m.resize(4 + body_len, fill);
  return m;
}

// Builds a new vector, so the result may be assigned to one of the parts, as the ChangeCipherSpec
// loop below does.
Bytes tls13_plaintext_reader_concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Copies the half-open range from `from` up to `to`. Nothing is checked, so callers must keep from
// <= to <= b.size().
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// Six bytes in all, so a cut at a multiple of 6 in a run of these falls between two records.
const Bytes kCcs = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01};

class Tls13PlaintextReader : public test::AsyncTest {
 protected:
  // serve makes a client end that reads `wire` and then the end of stream,
  // delivered `chunk` bytes per read.
  std::unique_ptr<test::PipeStream> serve(const Bytes& wire, std::size_t chunk = 1 << 20) {
    // The whole wire is written before the client reads anything, so the pipe must hold the
    // longest case, a little over 1 MiB. The chunk limit then decides how finely the client sees
    // it split.
    auto pair = test::make_pipe(test::PipeOptions{}, test::PipeOptions{.capacity = 4 << 20, .max_read_chunk = chunk});
    run(test::write_all(*pair.b, wire));
    server_ = std::move(pair.b);  // closed below, so that the client sees the end
    server_.reset();
    return std::move(pair.a);
  }
  // Holds the writing end only while serve runs; it is null again once serve returns.
  std::unique_ptr<test::PipeStream> server_;
};

TEST_F(Tls13PlaintextReader, RecordBoundAndEndOfStream) {
  // 18432 is the largest body accepted. At 1000 bytes per read the reader has to gather the record
  // over many reads.
  const Bytes largest = tls13_plaintext_reader_record(23, Bytes(18432, 1));
  // The stream is a temporary that lives to the end of the full expression, so it outlasts the
  // read that run drives.
  auto got = run(tls13_read_record(*serve(largest, 1000)));
  // Two levels are checked before the double dereference: the outer one reports an error, the
  // inner one is empty at the end of the stream.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, largest);

  auto too_large = run(tls13_read_record(*serve(tls13_plaintext_reader_record(23, Bytes(18433, 1)))));
  ASSERT_FALSE(too_large);
  // The number is the header's length field, which leaves out the five header bytes.
  EXPECT_EQ(too_large.error().text(), "tls13: record too large 18433");

  // The end anywhere inside the header is a plain end; inside the body an error.
  const Bytes r = tls13_plaintext_reader_record(22, Bytes(10, 7));
  for (std::size_t cut = 0; cut < 5; ++cut) {
    SCOPED_TRACE(cut);
    auto end = run(tls13_read_record(*serve(slice(r, 0, cut), 1)));
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
  // A cut of 5 leaves a complete header and no body, and already counts as an error: the header
  // has promised ten bytes.
  for (std::size_t cut = 5; cut < r.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto stream = serve(slice(r, 0, cut), 1);
    // A stream that ends too early arrives as a thrown IoError, while the oversized record above
    // is a returned error, so this loop needs a try block.
    try {
      (void)run(tls13_read_record(*stream));
      ADD_FAILURE() << "no error";
    } catch (const common::IoError& e) {
      EXPECT_EQ(e.kind(), common::IoErrorKind::UnexpectedEof);
    }
  }
}

TEST_F(Tls13PlaintextReader, ServerHelloAssembly) {
  const Bytes sh = handshake_message(2, 90);
  const Bytes ee = handshake_message(8, 2);
  Bytes ccs32, ccs33;
  for (int i = 0; i < 32; ++i) ccs32 = tls13_plaintext_reader_concat({ccs32, kCcs});
  ccs33 = tls13_plaintext_reader_concat({ccs32, kCcs});
  // Over 1 MiB of a message that claims 2 MiB, in the largest records.
  Bytes oversized;
  const Bytes huge = handshake_message(2, 2 << 20);
  // Stops once 1 MiB + 40000 bytes are reached, which takes 60 records of 18437 bytes. The message
  // is still incomplete then, so it is the size limit that must end the read.
  for (std::size_t at = 0; at < huge.size() && oversized.size() < (1 << 20) + 40000; at += 18432)
    oversized = tls13_plaintext_reader_concat({oversized, tls13_plaintext_reader_record(22, slice(huge, at, std::min(huge.size(), at + 18432)))});

  struct Case {
    const char* name;
    Bytes wire;
    std::size_t chunk;
    const char* error;  // nullptr: the ServerHello is read
    // Compared only in the cases that succeed.
    unsigned ccs_after = 0;
  };
  // The first fragment of 2 or 3 bytes splits even the four-byte message header, so the length
  // cannot be read from one record. The 32 ChangeCipherSpec records are split 16 and 16 around
  // such a fragment, which shows that they are counted over the whole read. A message sharing the
  // ServerHello's record is refused, as what follows a ServerHello must be encrypted.
  const Case cases[] = {
      {"one record", tls13_plaintext_reader_record(22, sh), 1 << 20, nullptr},
      {"one byte per read", tls13_plaintext_reader_record(22, sh), 1, nullptr},
      {"three records", tls13_plaintext_reader_concat({tls13_plaintext_reader_record(22, slice(sh, 0, 2)), tls13_plaintext_reader_record(22, slice(sh, 2, 50)), tls13_plaintext_reader_record(22, slice(sh, 50, sh.size()))}),
       7, nullptr},
      {"32 ChangeCipherSpec records around it", tls13_plaintext_reader_concat({slice(ccs32, 0, 6 * 16), tls13_plaintext_reader_record(22, slice(sh, 0, 3)),
                                                        slice(ccs32, 6 * 16, ccs32.size()), tls13_plaintext_reader_record(22, slice(sh, 3, sh.size()))}),
       1 << 20, nullptr, 32},
      {"33 ChangeCipherSpec records", tls13_plaintext_reader_concat({ccs33, tls13_plaintext_reader_record(22, sh)}), 1 << 20,
       "restls: too many CCS records in server flight"},
      {"ServerHello and EncryptedExtensions in one record", tls13_plaintext_reader_record(22, tls13_plaintext_reader_concat({sh, ee})), 1 << 20,
       "tls13: unexpected plaintext handshake"},
      {"another message first", tls13_plaintext_reader_record(22, ee), 1 << 20, "tls13: unexpected plaintext handshake"},
      {"an alert", tls13_plaintext_reader_record(21, {2, 40}), 1 << 20, "tls13: expected handshake record, got 21"},
      {"application data", tls13_plaintext_reader_record(23, Bytes(20, 1)), 1 << 20, "tls13: expected handshake record, got 23"},
      {"nothing", {}, 1 << 20, "tls13: EOF reading ServerHello"},
      {"a cut ServerHello, then the end", tls13_plaintext_reader_record(22, slice(sh, 0, 40)), 1 << 20, "tls13: EOF reading ServerHello"},
      {"over 1 MiB of plaintext", oversized, 1 << 20, "tls13: oversized plaintext handshake"},
      {"a record over the bound", tls13_plaintext_reader_record(22, Bytes(18433, 2)), 1 << 20, "tls13: record too large 18433"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The caller owns the counter and the reader adds to it, so each case starts from zero.
    unsigned ccs = 0;
    auto stream = serve(c.wire, c.chunk);
    // The 2 is the message type to wait for, ServerHello.
    auto got = run(tls13_read_handshake_message(*stream, 2, ccs));
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << got.error().display();
      // The result keeps the four-byte handshake header, which the transcript needs, but none of
      // the record headers.
      EXPECT_EQ(*got, sh);
      EXPECT_EQ(ccs, c.ccs_after);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), common::TransportError::Kind::Tls);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace vesk::transport
