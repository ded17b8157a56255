#include "common/bytes/byte_writer.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/bytes/byte_reader.hpp"

namespace vesk::common {
namespace {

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
  const struct {
    const char* name;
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
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(to_hex(*out), c.expected);
  }
}

// Whatever the writer builds, the reader takes apart again, field by field.
TEST(ByteWriterTest, NestedPrefixesRoundTripThroughTheReader) {
  const std::string long_body(300, 'x');
  ByteWriter w;
  w.put_u8(1);
  w.put_u16_prefixed([&](ByteWriter& w) {
    w.put_u8_prefixed([](ByteWriter& w) { w.put_bytes(std::string_view("host")); });
    w.put_u24_prefixed([](ByteWriter& w) { w.put_u32(7); });
    w.put_varint_prefixed([&](ByteWriter& w) { w.put_bytes(long_body); });
  });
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
  ASSERT_TRUE(outer.read_varint_prefixed(body, /*cap=*/300));
  ASSERT_TRUE(r.read_u32_prefixed(empty));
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
    const std::size_t size = w.size();
    w.put_u32(1);  // ignored after the error
    EXPECT_EQ(w.size(), size);
    auto out = w.finish();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), c.expected);
    // finish resets the writer for reuse.
    EXPECT_TRUE(w.ok());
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
  EXPECT_EQ(out->size(), 1 + 255 + 2 + 65535u);
  EXPECT_EQ((*out)[0], 0xff);
  EXPECT_EQ((*out)[256], 0xff);
  EXPECT_EQ((*out)[257], 0xff);
}

}  // namespace
}  // namespace vesk::common
