#include "common/plugin_glue.hpp"

#include <string>

#include <gtest/gtest.h>

#include "common/stream/prefixed_stream.hpp"
#include "support/async_test.hpp"
#include "support/stream_pipe.hpp"

namespace vesk::common {
namespace {

TEST(PluginGlueTest, HostValues) {
  struct Case {
    std::string name;
    std::string host;
    bool valid;
  };
  const Case cases[] = {
      {"253 letters", std::string(253, 'a'), true},
      {"254 letters", std::string(254, 'a'), false},
      {"empty", "", false},
      {"space", "a b", false},
      {"tab", "a\tb", false},
      {"DEL", "a\x7f", false},
      {"NUL", std::string("a\0b", 3), false},
      {"UTF-8 letters", "b\xc3\xbc" "cher.example", true},
      {"punctuation", "cdn.example.com:443", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_host_value(c.host), c.valid);
  }
}

TEST(PluginGlueTest, Sha256Concat) {
  const std::string a = "ab", b = "c";
  // SHA-256("abc"), FIPS 180-2 appendix B.1.
  const std::array<std::uint8_t, 32> want = {
      0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
      0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  auto bytes = [](const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  EXPECT_EQ(sha256_concat(bytes(a), bytes(b)), want);
  EXPECT_EQ(sha256_concat(bytes(a + b), {}), want);
  EXPECT_EQ(sha256_concat({}, bytes(a + b)), want);
}

class PrefixedStreamTest : public test::AsyncTest {};

TEST_F(PrefixedStreamTest, PrefixIsServedBeforeTheInnerStream) {
  auto p = test::make_pipe(io_.get_executor());
  const auto prefix = test::pattern_bytes(10, 1);
  run(test::write_all(*p.b, std::vector<std::uint8_t>{'x', 'y'}));
  PrefixedStream s(prefix, std::move(p.a));
  std::vector<std::uint8_t> got;
  std::vector<std::size_t> sizes;
  std::uint8_t buf[4];
  for (int i = 0; i < 4; ++i) {
    const auto n = run(s.read(boost::asio::buffer(buf)));
    sizes.push_back(n);
    got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 4, 2, 2}));
  auto want = prefix;
  want.push_back('x');
  want.push_back('y');
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vesk::common
