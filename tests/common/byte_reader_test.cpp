/*
 * Tests a cursor over borrowed bytes whose reads either succeed and advance or fail and leave both
 * cursor and output as they were. Tables of hex text are turned into bytes by hex, and op wraps
 * the differently typed integer reads into one callable type so that a single loop can run them.
 * Further tests cover length-prefixed slices, peeks, skips and delimiter searches, and the last
 * one chains reads as a parser would.
 */
#include "common/bytes/byte_reader.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::common {
namespace {

// Turns pairs of hex digits into bytes, skipping spaces between pairs. A space inside a pair would
// be decoded as a digit, and an odd last digit is dropped without notice, so inputs must keep
// their pairs whole.
std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  // Setting bit 0x20 turns an upper-case letter into lower case: 'A' is 0x41, becomes 0x61 and
  // yields 10. Other characters are not checked.
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    if (h[i] == ' ') {
      // Together with the loop's step of two this moves on by one character. At index 0 the
      // unsigned value wraps and the step brings it back to 1.
      --i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(nib(h[i]) << 4 | nib(h[i + 1])));
  }
  return out;
}

// One read under test: returns its result and the value it produced.
using ReadOp = std::function<ReadResult(ByteReader&, std::uint64_t&)>;

// The member function is a template argument, so the lambda captures nothing and one wrapper
// serves each integer width.
template <typename T, ReadResult (ByteReader::*Fn)(T&)>
ReadOp op() {
  return [](ByteReader& r, std::uint64_t& v) {
    // The output starts from the caller's value instead of zero, so a failed read that wrote to
    // its output would be noticed. The value must fit in T to survive the round trip, as 0x5a does
    // even in one byte.
    T t = static_cast<T>(v);
    ReadResult res = (r.*Fn)(t);
    v = t;
    return res;
  };
}

// One successful decoding: the input holds exactly the encoding, and consumed is its length in
// bytes, which also bounds the truncation loop.
struct IntCase {
  const char* name;
  std::string input;
  ReadOp read;
  std::uint64_t expected;
  std::size_t consumed;
};

// Each case decodes its input with a byte to spare, then every strictly
// shorter prefix of the encoding must fail as truncated and move nothing.
TEST(ByteReaderTest, IntegersDecodeAndEveryTruncationFails) {
  // Two rows worked out: in "ac02" the low seven bits of 0xac give 44 and the second byte adds 2 *
  // 128, making 300. In "7bbd" the top two bits, 01, announce two bytes, and the other fourteen
  // bits are 0x3bbd, or 15293. Longer than necessary encodings, such as "8000" for zero, are
  // accepted.
  const IntCase cases[] = {
      {"u8", "ab", op<std::uint8_t, &ByteReader::read_u8>(), 0xab, 1},
      {"u16", "0102", op<std::uint16_t, &ByteReader::read_u16>(), 0x0102, 2},
      {"u24", "010203", op<std::uint32_t, &ByteReader::read_u24>(), 0x010203, 3},
      {"u32", "fffefdfc", op<std::uint32_t, &ByteReader::read_u32>(), 0xfffefdfc, 4},
      {"u64", "0102030405060708", op<std::uint64_t, &ByteReader::read_u64>(), 0x0102030405060708, 8},
      {"u16 le", "0102", op<std::uint16_t, &ByteReader::read_u16_le>(), 0x0201, 2},
      {"u32 le", "01020304", op<std::uint32_t, &ByteReader::read_u32_le>(), 0x04030201, 4},
      {"u64 le", "0102030405060708", op<std::uint64_t, &ByteReader::read_u64_le>(), 0x0807060504030201, 8},
      {"varint 0", "00", op<std::uint64_t, &ByteReader::read_varint>(), 0, 1},
      {"varint 127", "7f", op<std::uint64_t, &ByteReader::read_varint>(), 127, 1},
      {"varint 300", "ac02", op<std::uint64_t, &ByteReader::read_varint>(), 300, 2},
      {"varint non-minimal zero", "8000", op<std::uint64_t, &ByteReader::read_varint>(), 0, 2},
      {"varint max", "ffffffffffffffffff01", op<std::uint64_t, &ByteReader::read_varint>(),
       UINT64_MAX, 10},
      // RFC 9000, A.1 sample encodings.
      {"quic 1 byte", "25", op<std::uint64_t, &ByteReader::read_quic_varint>(), 37, 1},
      {"quic 2 bytes non-minimal", "4025", op<std::uint64_t, &ByteReader::read_quic_varint>(), 37, 2},
      {"quic 2 bytes", "7bbd", op<std::uint64_t, &ByteReader::read_quic_varint>(), 15293, 2},
      {"quic 4 bytes", "9d7f3e7d", op<std::uint64_t, &ByteReader::read_quic_varint>(), 494878333, 4},
      {"quic 8 bytes", "c2197c5eff14e88c", op<std::uint64_t, &ByteReader::read_quic_varint>(),
       151288809941952652ull, 8},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> in = hex(c.input);
    // Guards the table itself: a wrong length would make the truncation loop below cut at the
    // wrong places.
    ASSERT_EQ(in.size(), c.consumed);
    in.push_back(0x99);  // a spare byte the read must not consume
    ByteReader r(in);
    std::uint64_t v = 0;
    ASSERT_TRUE(c.read(r, v));
    EXPECT_EQ(v, c.expected);
    EXPECT_EQ(r.remaining(), 1u);

    // Starts at zero bytes and stops one short of the full encoding, so a two-byte value is tried
    // with 0 and 1 bytes.
    for (std::size_t len = 0; len < c.consumed; ++len) {
      SCOPED_TRACE(len);
      ByteReader cut(std::span<const std::uint8_t>(in.data(), len));
      std::uint64_t untouched = 0x5a;
      ReadResult res = c.read(cut, untouched);
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error(), ReadError::Truncated);
      EXPECT_EQ(cut.remaining(), len);
      EXPECT_EQ(untouched, 0x5au);
    }
  }
}

// Nine bytes of seven bits fill 63 bits, so a tenth byte may add just the top bit: 01 is its
// largest value, and 02 would overflow. A tenth byte that announces another is malformed at once,
// not truncated, even if the input ends there.
TEST(ByteReaderTest, MalformedVarintsFailWithoutMoving) {
  const struct {
    const char* name;
    std::string input;
  } cases[] = {
      {"eleven bytes", "8080808080808080808001"},
      {"tenth byte above the top bit", "ffffffffffffffffff02"},
      {"tenth byte continues", "ffffffffffffffffff81"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> in = hex(c.input);
    ByteReader r(in);
    std::uint64_t v = 7;
    ReadResult res = r.read_varint(v);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), ReadError::Malformed);
    EXPECT_EQ(r.remaining(), in.size());
    EXPECT_EQ(v, 7u);
  }
}

TEST(ByteReaderTest, PrefixedSlices) {
  using PrefixedOp = ReadResult (ByteReader::*)(ByteReader&, std::uint64_t);
  // An empty error means that the read succeeds with the given body. The cap is inclusive: a
  // length of 2 passes a cap of 2 and a length of 3 does not. In the varint row, "8001" encodes
  // 128, one above its cap of 127.
  const struct {
    const char* name;
    PrefixedOp read;
    std::string input;
    std::uint64_t cap;
    std::optional<ReadError> error;
    std::string body;  // expected slice, hex
  } cases[] = {
      {"u8 ok", &ByteReader::read_u8_prefixed, "02aabbcc", kNoLengthCap, {}, "aabb"},
      {"u8 empty body", &ByteReader::read_u8_prefixed, "00cc", kNoLengthCap, {}, ""},
      {"u8 at cap", &ByteReader::read_u8_prefixed, "02aabb", 2, {}, "aabb"},
      {"u8 over cap", &ByteReader::read_u8_prefixed, "03aabbcc", 2, ReadError::OverCap, ""},
      {"u8 body cut", &ByteReader::read_u8_prefixed, "03aabb", kNoLengthCap, ReadError::Truncated, ""},
      {"u8 no prefix", &ByteReader::read_u8_prefixed, "", kNoLengthCap, ReadError::Truncated, ""},
      {"u16 ok", &ByteReader::read_u16_prefixed, "0001ff", kNoLengthCap, {}, "ff"},
      {"u16 prefix cut", &ByteReader::read_u16_prefixed, "00", kNoLengthCap, ReadError::Truncated, ""},
      // The cap wins over truncation: a stream reader learns "too long"
      // before waiting for bytes that must never be buffered.
      {"u16 over cap and cut", &ByteReader::read_u16_prefixed, "ffff00", 1024, ReadError::OverCap, ""},
      {"u24 ok", &ByteReader::read_u24_prefixed, "000002abcd", kNoLengthCap, {}, "abcd"},
      {"u24 body cut", &ByteReader::read_u24_prefixed, "000003abcd", kNoLengthCap, ReadError::Truncated, ""},
      {"u32 ok", &ByteReader::read_u32_prefixed, "00000001ee", kNoLengthCap, {}, "ee"},
      {"u32 huge length", &ByteReader::read_u32_prefixed, "ffffffff00", kNoLengthCap, ReadError::Truncated, ""},
      {"u32 over cap", &ByteReader::read_u32_prefixed, "ffffffff00", 1 << 20, ReadError::OverCap, ""},
      {"varint ok", &ByteReader::read_varint_prefixed, "03010203", kNoLengthCap, {}, "010203"},
      {"varint 2-byte prefix over cap", &ByteReader::read_varint_prefixed, "8001", 127, ReadError::OverCap, ""},
      {"varint max length", &ByteReader::read_varint_prefixed, "ffffffffffffffffff01", kNoLengthCap, ReadError::Truncated, ""},
      {"varint bad prefix", &ByteReader::read_varint_prefixed, "ffffffffffffffffff03", kNoLengthCap, ReadError::Malformed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> in = hex(c.input);
    ByteReader r(in);
    // Eight known bytes stand in the output beforehand, so the failure branch can tell that the
    // slice was not replaced.
    ByteReader body(std::string_view("sentinel"));
    ReadResult res = (r.*c.read)(body, c.cap);
    if (c.error) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error(), *c.error);
      // The position goes back to before the prefix even if the prefix itself was readable, so a
      // caller can retry with more data from the same place.
      EXPECT_EQ(r.remaining(), in.size());
      EXPECT_EQ(body.remaining(), 8u);
    } else {
      ASSERT_TRUE(res);
      const std::vector<std::uint8_t> want = hex(c.body);
      EXPECT_EQ(std::vector<std::uint8_t>(body.rest().begin(), body.rest().end()), want);
      // The slice ends exactly where the reader now stands.
      EXPECT_EQ(body.rest().data() + body.remaining(), r.rest().data());
      // The reader's end still matches the end of the input, so taking the slice moved its start
      // and nothing else.
      EXPECT_EQ(r.rest().data() + r.remaining(), in.data() + in.size());
    }
  }
}

TEST(ByteReaderTest, SlicesSkipsAndPeeks) {
  const std::vector<std::uint8_t> in = hex("0102030405");
  ByteReader r(in);

  std::uint8_t b = 0;
  ASSERT_TRUE(r.peek_u8(b));
  EXPECT_EQ(b, 1);
  std::uint16_t w = 0;
  ASSERT_TRUE(r.peek_u16(w));
  EXPECT_EQ(w, 0x0102);
  std::uint32_t d = 0;
  ASSERT_TRUE(r.peek_u32(d));
  EXPECT_EQ(d, 0x01020304u);
  // Three peeks of growing width all began at the first byte, and none of them advanced.
  EXPECT_EQ(r.remaining(), 5u);

  std::span<const std::uint8_t> s;
  // Asks for six bytes with five left; s is not inspected until a later read has set it.
  EXPECT_FALSE(r.peek_bytes(6, s));
  ASSERT_TRUE(r.skip(1));
  ASSERT_TRUE(r.read_bytes(2, s));
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], 2);
  // Three bytes are asked for and two remain. The skip is refused as a whole instead of moving to
  // the end.
  EXPECT_FALSE(r.skip(3));
  EXPECT_EQ(r.remaining(), 2u);

  std::uint8_t fixed[2] = {};
  ASSERT_TRUE(r.copy_bytes(fixed));
  EXPECT_EQ(fixed[0], 4);
  EXPECT_EQ(fixed[1], 5);
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.read_u8(b));
  EXPECT_TRUE(r.copy_bytes({}));  // nothing asked, nothing needed
  EXPECT_TRUE(r.take_rest().empty());

  // A default-constructed reader behaves as one over no input: a search fails, while skipping zero
  // bytes succeeds.
  ByteReader empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(empty.read_until('\n', s));
  EXPECT_TRUE(empty.skip(0));
}

TEST(ByteReaderTest, ReadUntilConsumesTheDelimiter) {
  ByteReader r(std::string_view("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::span<const std::uint8_t> line;
  ASSERT_TRUE(r.read_until('\n', line));
  // The delimiter is consumed but left out of the slice, and the carriage return before it stays
  // in.
  EXPECT_EQ(std::string(line.begin(), line.end()), "GET / HTTP/1.1\r");
  ASSERT_TRUE(r.read_until('\n', line));
  ASSERT_TRUE(r.read_until('\n', line));
  // The blank line that ends the headers comes out as a lone carriage return, so its size is 1,
  // not 0.
  EXPECT_EQ(line.size(), 1u);
  EXPECT_TRUE(r.empty());

  ByteReader no_delim(std::string_view("partial"));
  EXPECT_FALSE(no_delim.read_until('\n', line));
  // Without a delimiter the text stays unread, so the search can be repeated once more input has
  // arrived.
  EXPECT_EQ(no_delim.remaining(), 7u);
}

// A typical fixed header parse: chained reads, then the rest is payload.
TEST(ByteReaderTest, HeaderParseLeavesPayload) {
  const std::vector<std::uint8_t> in = hex("01 0003 00000007 616263");
  ByteReader r(in);
  std::uint8_t version;
  std::uint16_t len;
  std::uint32_t id;
  // The fields must be read in wire order, and && stops at the first failure. The variables have
  // no initial values, so they may be used only after this assertion has passed.
  ASSERT_TRUE(r.read_u8(version) && r.read_u16(len) && r.read_u32(id));
  std::string_view payload;
  // The length just read, 3, decides how much is taken, and the payload is a view into the input,
  // which must therefore outlive it.
  ASSERT_TRUE(r.read_bytes(len, payload));
  EXPECT_EQ(payload, "abc");
  EXPECT_TRUE(r.empty());
}

}  // namespace
}  // namespace vesk::common
