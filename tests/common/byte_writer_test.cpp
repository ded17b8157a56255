/*
 * Drives ByteWriter in both of its forms: one that owns a growing buffer and hands its bytes over
 * through finish(), and one that fills a caller's span and reports its length through written().
 * Most tests are tables whose rows hold a function that fills a fresh writer; a shared loop then
 * compares the bytes as hex, or the latched WriteError. Because an error latches, a row can chain
 * puts without checking each one, and the loop looks once at the end. The nesting and growth tests
 * hand the finished bytes to ByteReader, so writer and reader must agree on every layout used
 * there.
 */
#include "common/bytes/byte_writer.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/bytes/byte_reader.hpp"

namespace vesk::common {
namespace {

// Writes two lowercase digits per byte, high nibble first and with no separator, so byte i sits at
// characters 2i and 2i+1. The span test depends on that spacing to map a character back to its
// byte.
std::string to_hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

TEST(ByteWriterTest, EncodesIntegersAndVarints) {
  // Varint 300 splits into seven-bit groups, lowest first: 0x2c with the continuation bit gives
  // ac, then 300 >> 7 gives 02. UINT64_MAX needs nine full groups for 63 bits and a tenth byte for
  // the last one. A QUIC varint keeps its length in the top two bits of the first byte: 15293 is
  // 0x3bbd, and the two-byte mark 0x4000 turns it into 7bbd.
  const struct {
    const char* name;
    // A plain function pointer, so a row's lambda cannot capture anything and has to carry its
    // values as literals.
    void (*put)(ByteWriter&);
    std::string expected;
  } cases[] = {
      {"u8", [](ByteWriter& w) { w.put_u8(0xab); }, "ab"},
      {"u16", [](ByteWriter& w) { w.put_u16(0x0102); }, "0102"},
      {"u24", [](ByteWriter& w) { w.put_u24(0x010203); }, "010203"},
      {"u32", [](ByteWriter& w) { w.put_u32(0xfffefdfc); }, "fffefdfc"},
      {"u64", [](ByteWriter& w) { w.put_u64(0x0102030405060708); }, "0102030405060708"},
      {"u16 le", [](ByteWriter& w) { w.put_u16_le(0x0102); }, "0201"},
      {"u32 le", [](ByteWriter& w) { w.put_u32_le(0x01020304); }, "04030201"},
      {"u64 le", [](ByteWriter& w) { w.put_u64_le(0x0102030405060708); }, "0807060504030201"},
      {"varint 0", [](ByteWriter& w) { w.put_varint(0); }, "00"},
      {"varint 300", [](ByteWriter& w) { w.put_varint(300); }, "ac02"},
      {"varint max", [](ByteWriter& w) { w.put_varint(UINT64_MAX); }, "ffffffffffffffffff01"},
      {"quic 37", [](ByteWriter& w) { w.put_quic_varint(37); }, "25"},
      {"quic 15293", [](ByteWriter& w) { w.put_quic_varint(15293); }, "7bbd"},
      {"quic 494878333", [](ByteWriter& w) { w.put_quic_varint(494878333); }, "9d7f3e7d"},
      {"quic 151288809941952652",
       [](ByteWriter& w) { w.put_quic_varint(151288809941952652ull); }, "c2197c5eff14e88c"},
      {"bytes and zeros",
       [](ByteWriter& w) {
         w.put_bytes(std::string_view("ab"));
         w.put_zeros(2);
       },
       "61620000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteWriter w;
    c.put(w);
    auto out = w.finish();
    // Guards the dereference below. A failed ASSERT leaves the whole test function, so the later
    // rows do not run.
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(to_hex(*out), c.expected);
  }
}

// Whatever the writer builds, the reader takes apart again, field by field.
TEST(ByteWriterTest, NestedPrefixesRoundTripThroughTheReader) {
  // Longer than 127 bytes, so its varint length takes two bytes instead of one.
  const std::string long_body(300, 'x');
  ByteWriter w;
  w.put_u8(1);
  // Each scope writes through the writer it is given, which shadows the outer name. The u16 length
  // must cover the inner prefixes too: 1+4 for the name, 3+4 for the number and 2+300 for the long
  // body, 314 in all.
  w.put_u16_prefixed([&](ByteWriter& w) {
    w.put_u8_prefixed([](ByteWriter& w) { w.put_bytes(std::string_view("host")); });
    w.put_u24_prefixed([](ByteWriter& w) { w.put_u32(7); });
    w.put_varint_prefixed([&](ByteWriter& w) { w.put_bytes(long_body); });
  });
  // An empty scope still writes its prefix, here four zero bytes, and the reader has to turn it
  // into an empty sub-reader.
  w.put_u32_prefixed([](ByteWriter&) {});
  auto out = w.finish();
  ASSERT_TRUE(out.has_value());

  ByteReader r(*out);
  std::uint8_t version;
  ByteReader outer, name, inner, body, empty;
  ASSERT_TRUE(r.read_u8(version));
  ASSERT_TRUE(r.read_u16_prefixed(outer));
  ASSERT_TRUE(outer.read_u8_prefixed(name));
  ASSERT_TRUE(outer.read_u24_prefixed(inner));
  // The cap equals the body's length, which shows that the limit is inclusive.
  ASSERT_TRUE(outer.read_varint_prefixed(body, /*cap=*/300));
  ASSERT_TRUE(r.read_u32_prefixed(empty));
  // Nothing left in outer means the three inner fields add up to exactly the length its prefix
  // announced.
  EXPECT_TRUE(outer.empty());
  EXPECT_TRUE(r.empty());
  EXPECT_TRUE(empty.empty());

  std::string_view text;
  ASSERT_TRUE(name.read_bytes(4, text));
  EXPECT_EQ(text, "host");
  std::uint32_t seven;
  ASSERT_TRUE(inner.read_u32(seven));
  EXPECT_EQ(seven, 7u);
  EXPECT_EQ(body.remaining(), long_body.size());
}

TEST(ByteWriterTest, FirstErrorLatches) {
  const struct {
    const char* name;
    void (*put)(ByteWriter&);
    WriteError expected;
  } cases[] = {
      {"u8 prefix over 255",
       [](ByteWriter& w) { w.put_u8_prefixed([](ByteWriter& w) { w.put_zeros(256); }); },
       WriteError::PrefixOverflow},
      {"u16 prefix over 65535",
       [](ByteWriter& w) { w.put_u16_prefixed([](ByteWriter& w) { w.put_zeros(65536); }); },
       WriteError::PrefixOverflow},
      {"inner overflow fails the outer scope",
       [](ByteWriter& w) {
         // A u32 length has ample room for this body, so the error can only come from the inner u8
         // scope and must survive the closing of the outer one.
         w.put_u32_prefixed([](ByteWriter& w) {
           w.put_u8_prefixed([](ByteWriter& w) { w.put_zeros(300); });
         });
       },
       WriteError::PrefixOverflow},
      {"u24 value", [](ByteWriter& w) { w.put_u24(0x1000000); }, WriteError::ValueOutOfRange},
      {"quic varint value", [](ByteWriter& w) { w.put_quic_varint(1ull << 62); },
       WriteError::ValueOutOfRange},
      {"first error is kept",
       [](ByteWriter& w) {
         // One more than the largest 24-bit value, 0xffffff. The overflowing prefix that follows
         // would report PrefixOverflow if a later error could replace the first.
         w.put_u24(0x1000000);
         w.put_u8_prefixed([](ByteWriter& w) { w.put_zeros(256); });
       },
       WriteError::ValueOutOfRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteWriter w;
    c.put(w);
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.error(), c.expected);
    // Only the fact that the size stays constant matters here, not how much was written before the
    // error.
    const std::size_t size = w.size();
    w.put_u32(1);  // ignored after the error
    EXPECT_EQ(w.size(), size);
    auto out = w.finish();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), c.expected);
    // finish resets the writer for reuse.
    EXPECT_TRUE(w.ok());
    // A size of one shows that no bytes of the failed build carry over into the next.
    w.put_u8(1);
    EXPECT_EQ(w.finish().value().size(), 1u);
  }
}

TEST(ByteWriterTest, PrefixesAtTheirLimitsFit) {
  ByteWriter w;
  w.put_u8_prefixed([](ByteWriter& w) { w.put_zeros(255); });
  w.put_u16_prefixed([](ByteWriter& w) { w.put_zeros(65535); });
  ASSERT_TRUE(w.ok());
  auto out = w.finish();
  ASSERT_TRUE(out.has_value());
  // Both fields share one buffer: the u8 prefix at offset 0, its body at 1 to 255, the u16 prefix
  // at 256 and 257, then its body. That is why the three checks below look at 0, 256 and 257.
  EXPECT_EQ(out->size(), 1 + 255 + 2 + 65535u);
  EXPECT_EQ((*out)[0], 0xff);
  EXPECT_EQ((*out)[256], 0xff);
  EXPECT_EQ((*out)[257], 0xff);
}


// A writer into a caller's span: a put that does not fit latches Overflow,
// writes none of its bytes, and the bytes past the span stay as they were.
// A prefix is written only when its scope closes.
TEST(ByteWriterTest, SpanWriterStopsAtTheEndOfTheSpan) {
  // Fixed-width prefixes reserve their place first, so a body that does not fit leaves even the
  // prefix byte untouched. A varint prefix has no known width until its body ends, so the body
  // starts at the front and is shifted when the scope closes. With two bytes of room, 0102 is
  // therefore already in the span when the insertion fails.
  const struct {
    const char* name;
    std::size_t room;
    void (*put)(ByteWriter&);
    // Two hex digits for a written byte and "--" for an untouched one.
    std::string expected;  // the span's bytes afterwards
    bool overflow;
  } cases[] = {
      {"fills exactly", 7,
       [](ByteWriter& w) {
         w.put_u8(1);
         w.put_u16(0x0203);
         w.put_u32_le(0x07060504);
       },
       "01020304050607", false},
      {"u32 one byte short", 3, [](ByteWriter& w) { w.put_u32(0xaabbccdd); }, "------", true},
      {"bytes after a fitting u8", 3,
       [](ByteWriter& w) {
         w.put_u8(9);
         w.put_bytes(std::string_view("abc"));
       },
       "09----", true},
      {"zeros", 2, [](ByteWriter& w) { w.put_zeros(3); }, "----", true},
      {"prefix that does not fit", 1, [](ByteWriter& w) { w.put_u16_prefixed([](ByteWriter&) {}); }, "--", true},
      {"u8 prefix back-filled", 4,
       [](ByteWriter& w) { w.put_u8_prefixed([](ByteWriter& w) { w.put_bytes(std::string_view("xyz")); }); },
       "0378797a", false},
      {"body past the end inside a prefix", 4,
       [](ByteWriter& w) { w.put_u8_prefixed([](ByteWriter& w) { w.put_bytes(std::string_view("wxyz")); }); },
       "--------", true},
      {"varint prefix inserted in front", 3,
       [](ByteWriter& w) { w.put_varint_prefixed([](ByteWriter& w) { w.put_u16(0x0102); }); }, "020102", false},
      {"varint prefix without room", 2,
       [](ByteWriter& w) { w.put_varint_prefixed([](ByteWriter& w) { w.put_u16(0x0102); }); }, "0102", true},
      {"later puts ignored", 2,
       [](ByteWriter& w) {
         w.put_u16(0x0102);
         w.put_u8(3);
         w.put_u8(4);
       },
       "0102", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The span is the front of a larger array whose tail must stay untouched.
    std::vector<std::uint8_t> backing(c.room + 8, 0x2d);
    const std::span<std::uint8_t> room(backing.data(), c.room);
    ByteWriter w(room);
    c.put(w);
    std::string got = to_hex(room);
    // The fill value 0x2d marks untouched bytes, so a row must not write that value itself. With
    // room for three and only a 9 written, "092d2d" becomes "09----".
    for (std::size_t i = 0; i < got.size(); ++i)
      if (backing[i / 2] == 0x2d) got[i] = '-';
    EXPECT_EQ(got, c.expected);
    EXPECT_TRUE(std::all_of(backing.begin() + static_cast<std::ptrdiff_t>(c.room), backing.end(),
                            [](std::uint8_t b) { return b == 0x2d; }));
    const auto written = w.written();
    if (c.overflow) {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(), WriteError::Overflow);
    } else {
      ASSERT_TRUE(written.has_value());
      // Holds because each row without overflow fills its span completely; a row that left space
      // over would need its own expected length.
      EXPECT_EQ(*written, c.room);
    }
  }
}

// The own buffer grows across many doublings and keeps every byte.
TEST(ByteWriterTest, OwnBufferGrowsAndMovesWithItsBytes) {
  ByteWriter w(2);
  for (std::uint32_t i = 0; i < 1000; ++i) w.put_u32(i);
  ByteWriter moved = std::move(w);
  // The standard promises no particular state for a moved-from object, so this pins ByteWriter's
  // own rule that it is left empty.
  EXPECT_EQ(w.size(), 0u);
  auto out = moved.finish();
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 4000u);
  ByteReader r(*out);
  for (std::uint32_t i = 0; i < 1000; ++i) {
    std::uint32_t v = 0;
    ASSERT_TRUE(r.read_u32(v));
    ASSERT_EQ(v, i);
  }
}

}  // namespace
}  // namespace vesk::common
