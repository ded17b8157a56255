/*
 * Exercises a string type that keeps short values inside the object and lets copies of longer ones
 * share a buffer. The tests start at the storage boundary, go on to copy, move, assignment and
 * swap, and then cover comparison, hashing, formatting and ASCII lowercasing. The last test copies
 * and drops one shared text from eight threads, so it depends on the reference count rather than
 * on the text itself.
 */
#include "common/short_text.hpp"

#include <map>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::common {
namespace {

TEST(ShortText, InlineUpTo23BytesSharedBeyond) {
  const std::string at_limit(23, 'a');
  const std::string over(24, 'b');
  EXPECT_TRUE(ShortText().is_inline());
  EXPECT_TRUE(ShortText(at_limit).is_inline());
  EXPECT_FALSE(ShortText(over).is_inline());
  EXPECT_EQ(ShortText(at_limit).view(), at_limit);
  EXPECT_EQ(ShortText(over).view(), over);

  // At 1000 bytes the text is far past the inline limit, so equal data pointers prove that the
  // copy took no buffer of its own.
  ShortText long_text(std::string(1000, 'x'));
  ShortText copy = long_text;
  EXPECT_EQ(copy.data(), long_text.data());  // shared, not copied
  EXPECT_EQ(copy.size(), 1000u);
}

TEST(ShortText, CopyMoveAssignKeepValues) {
  // The lengths cover both storage kinds and their boundary. The last text has an explicit length
  // of 8, so code that stops at the NUL would keep only 4 bytes and fail.
  const std::string texts[] = {"", "a", std::string(23, 'c'), std::string(24, 'd'),
                               std::string("with\0nul", 8)};
  for (const auto& a : texts) {
    for (const auto& b : texts) {
      SCOPED_TRACE(a.size() * 100 + b.size());
      ShortText x(a), y(b);
      ShortText z = x;
      EXPECT_EQ(z, a);
      z = y;
      EXPECT_EQ(z, b);
      z = z;  // self-assignment keeps the value
      EXPECT_EQ(z, b);
      ShortText moved = std::move(x);
      EXPECT_EQ(moved, a);
      EXPECT_TRUE(x.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
      // Before this line both y and z hold b. The move gives y the value of a, so the swap has two
      // different values to exchange.
      y = std::move(moved);
      EXPECT_EQ(y, a);
      y.swap(z);
      EXPECT_EQ(y, b);
      EXPECT_EQ(z, a);
    }
  }
}

TEST(ShortText, CompareHashFormat) {
  EXPECT_EQ(ShortText("abc"), "abc");
  EXPECT_EQ(ShortText("abc"), std::string("abc"));
  EXPECT_EQ(ShortText("abc"), std::string_view("abc"));
  EXPECT_LT(ShortText("abc"), ShortText("abd"));
  EXPECT_LT(ShortText(std::string(30, 'a')), ShortText("b"));
  std::unordered_set<ShortText> set{"x", std::string(40, 'y')};
  // The probe is built separately from the stored element, so it is found only if hash and
  // equality go by content and not by buffer address.
  EXPECT_TRUE(set.contains(ShortText(std::string(40, 'y'))));
  std::map<ShortText, int> ordered{{"b", 2}, {"a", 1}};
  EXPECT_EQ(ordered.begin()->second, 1);
  EXPECT_EQ(fmt::format("[{}]", ShortText("host")), "[host]");
}

TEST(ShortText, PushAsciiLowercase) {
  struct Case {
    std::string_view in, out;
  };
  // The non-ASCII literal is split because B is a hex digit and would otherwise become part of the
  // \x84 escape.
  const Case cases[] = {
      {"", ""},
      {"example.com", "example.com"},
      {"WWW.Example.COM", "www.example.com"},
      {"A-Z_0-9", "a-z_0-9"},
      {"\xC3\x84" "Ber", "\xC3\x84" "ber"},  // non-ASCII bytes unchanged
      {"VERY-LONG-HOST-NAME.EXAMPLE.ORG", "very-long-host-name.example.org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(push_ascii_lowercase(c.in), c.out);
    std::string buf = "pre:";
    push_ascii_lowercase(buf, c.in);
    EXPECT_EQ(buf, std::string("pre:") + std::string(c.out));
  }
}

// Copies and drops of one shared text from many threads: the count must
// neither leak nor free early (checked by the sanitizers).
TEST(ShortTextStress, SharedCopiesAcrossThreads) {
  const ShortText shared(std::string(64, 's'));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < 20000; ++i) {
        ShortText copy = shared;
        ShortText moved = std::move(copy);
        ASSERT_EQ(moved.size(), 64u);
      }
    });
  }
  // The threads hold a reference to the local shared text, so they must all finish before it is
  // read for the last time and destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared.view(), std::string(64, 's'));
}

}  // namespace
}  // namespace vesk::common
