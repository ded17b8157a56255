/*
 * Tests UTF-8 validation, description of the first fault, lossy decoding, and trimming and
 * splitting at Unicode white space. The tables feed raw bytes, so ill-formed input is written out
 * exactly; fault and lossy text are checked on the same bytes because both rest on where an
 * ill-formed sequence ends.
 */
#include "common/utf8.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::common {
namespace {

TEST(Utf8Test, Validity) {
  // The invalid rows sit just outside the valid ranges: f4 8f bf bf is U+10FFFF and passes, while
  // f4 90 80 80 would be U+110000 and fails. Overlong forms and surrogates have well-shaped bytes
  // but are still refused.
  const struct {
    const char* name;
    std::string_view text;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ascii", "cache.yaml", true},
      {"two bytes", "\xc3\xbc", true},
      {"three bytes", "\xe2\x82\xac", true},
      {"four bytes", "\xf0\x9f\x98\x80", true},
      {"max code point", "\xf4\x8f\xbf\xbf", true},
      {"lone continuation", "\x80", false},
      {"overlong two", "\xc0\xaf", false},
      {"overlong three", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above max", "\xf4\x90\x80\x80", false},
      {"cut sequence", "a\xe2\x82", false},
      {"bad continuation", "\xe2\x28\xa1", false},
      {"ff", "\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

TEST(Utf8Test, TrimUnicodeSpace) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {" a b ", "a b"},
      {"\xc2\xa0x\xe2\x80\x83", "x"},          // no-break space, em space
      {"\xe3\x80\x80x\xc2\x85", "x"},          // ideographic space, NEL
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},      // zero-width space is not White_Space
      {"\xc3\xbc", "\xc3\xbc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_unicode_space(c.in), c.out);
  }
}

TEST(Utf8Test, FaultsAndLossyDecoding) {
  // A subpart ends before the first byte that cannot continue it. f0 9f 98 followed by 'b' is one
  // fault of 3 bytes and one replacement, while a0 may not follow ed, so ed a0 80 gives three. A
  // sequence cut by the end of input is called incomplete, not invalid.
  const struct {
    const char* name;
    std::string_view bytes;
    std::string_view fault;  // empty: valid
    std::string_view lossy;  // one U+FFFD per maximal ill-formed subpart
  } cases[] = {
      {"valid", "ok \xc3\xa9", "", "ok \xc3\xa9"},
      {"cut four-byte sequence", "a\xf0\x9f\x98" "b", "invalid utf-8 sequence of 3 bytes from index 1",
       "a\xEF\xBF\xBD" "b"},
      {"cut at the end", "ab\xe2\x82", "incomplete utf-8 byte sequence from index 2", "ab\xEF\xBF\xBD"},
      {"surrogate", "\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong", "x\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 1", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fault = utf8_fault(c.bytes);
    // No fault maps to the empty text that marks valid rows.
    EXPECT_EQ(fault ? fault->description : "", c.fault);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
  }
  // Characters, not bytes, are counted.
  EXPECT_EQ(utf8_lossy("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
  // Replacement characters count towards the limit: two for the ff bytes leave room for just one
  // letter of "abc".
  EXPECT_EQ(utf8_lossy("\xff\xff" "abc", 3), "\xEF\xBF\xBD\xEF\xBF\xBD" "a");
}

TEST(Utf8Test, SplitUnicodeSpace) {
  using Words = std::vector<std::string_view>;
  // Runs of white space and blanks at either end yield no empty words, so blank input gives an
  // empty list.
  const struct {
    std::string_view in;
    Words out;
  } cases[] = {
      {"", {}},
      {" \t ", {}},
      {"HTTP/1.1 200 OK", {"HTTP/1.1", "200", "OK"}},
      {"  a\t\tb  ", {"a", "b"}},
      {"a\xc2\xa0" "b\xe3\x80\x80" "c", {"a", "b", "c"}},  // no-break space, ideographic space
      {"a\xe2\x80\x8b" "b", {"a\xe2\x80\x8b" "b"}},      // zero-width space is not White_Space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(split_unicode_space(c.in), c.out);
  }
}

}  // namespace
}  // namespace vesk::common
