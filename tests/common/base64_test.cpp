#include "common/bytes/base64.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::common {
namespace {

TEST(Base64, EncodeDecodeRoundTrip) {
  for (std::string_view text : {"", "a", "ab", "abc", "abcd", "user:pa:ss"}) {
    SCOPED_TRACE(text);
    const auto decoded = base64_decode(base64_encode(text));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()), text);
  }
}

TEST(Base64, DecodePaddingAndRejects) {
  EXPECT_EQ(base64_decode("YWJj"), std::vector<std::uint8_t>({'a', 'b', 'c'}));
  EXPECT_EQ(base64_decode("YWI="), std::vector<std::uint8_t>({'a', 'b'}));
  EXPECT_EQ(base64_decode("YWI"), std::vector<std::uint8_t>({'a', 'b'}));
  EXPECT_EQ(base64_decode("YQ=="), std::vector<std::uint8_t>({'a'}));
  EXPECT_EQ(base64_decode(""), std::vector<std::uint8_t>());
  for (std::string_view bad : {"Y", "YQ=", "YR==", "Y Q=", "YQ==YQ==", "=", "YWJj\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64_decode(bad).has_value());
  }
}

}  // namespace
}  // namespace vesk::common
