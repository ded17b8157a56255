/*
 * Checks white-space trimming and case mapping on UTF-8 text that may be ill-formed. Trimming must
 * remove multi-byte white space at both ends and stop at any byte sequence that does not decode to
 * it; the code point predicate is tested on its own. Case mapping must follow the full,
 * locale-independent rules, where the length may change, and copy ill-formed bytes as they are.
 */
#include "common/unicode_text.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vesk::common {
namespace {

struct TextCase {
  const char* name;
  std::string_view input;
  std::string_view expected;
};

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  // Literals are split after a hex escape where a letter such as 'a' follows, because the escape
  // would otherwise take that letter in as a further hex digit.
  const TextCase cases[] = {
      {"empty", "", ""},
      {"nothing to trim", "a.com", "a.com"},
      {"ascii blanks", " \t\n\v\f\ra.com \r\n", "a.com"},
      {"inner blanks stay", " a b ", "a b"},
      {"only blanks", " \t ", ""},
      {"next line U+0085", "\xC2\x85" "a\xC2\x85", "a"},
      {"no-break space U+00A0", "\xC2\xA0" "a", "a"},
      {"ogham space U+1680", "a\xE1\x9A\x80", "a"},
      {"en quad and hair space", "\xE2\x80\x80\xE2\x80\x8A" "a", "a"},
      {"line and paragraph separators", "\xE2\x80\xA8" "a\xE2\x80\xA9", "a"},
      {"narrow nbsp, math space, ideographic space",
       "\xE2\x80\xAF\xE2\x81\x9F" "a\xE3\x80\x80", "a"},
      {"zero width space is not white space", "\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},
      {"byte order mark is not white space", "\xEF\xBB\xBF" "a", "\xEF\xBB\xBF" "a"},
      {"ill-formed bytes are not white space", "\xC2 a \xA0", "\xC2 a \xA0"},
      {"truncated sequence at the end stops", "a\xE3\x80", "a\xE3\x80"},
      {"only unicode white space", "\xE3\x80\x80\xC2\xA0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_white_space(c.input), c.expected);
  }
}

TEST(IsUnicodeWhiteSpace, MatchesTheProperty) {
  for (char32_t cp : {U'\t', U'\r', U' ', U'\u0085', U'\u00A0', U'\u2000', U'\u3000'})
    EXPECT_TRUE(is_unicode_white_space(cp)) << static_cast<uint32_t>(cp);
  // Zero width space, byte order mark and U+180E look blank but lack the property; 0x110000 is one
  // past the last code point, so a value outside Unicode must give false too.
  for (char32_t cp : {U'a', U'\u200B', U'\uFEFF', U'\u180E', char32_t{0x110000}})
    EXPECT_FALSE(is_unicode_white_space(cp)) << static_cast<uint32_t>(cp);
}

TEST(CaseMapping, FullRootLocaleForms) {
  const TextCase lower[] = {
      {"ascii", "Example.COM", "example.com"},
      {"latin", "ÄBC.DE", "äbc.de"},
      {"dotted capital I grows", "İ", "i\xCC\x87"},
      {"no turkish dotless i in root", "I", "i"},
      {"final sigma", "ΟΔΟΣ", "οδος"},
      {"sigma inside a word", "ΣΑ", "σα"},
      {"ill-formed bytes pass through", "A\xFF" "B", "a\xFF" "b"},
      {"empty", "", ""},
  };
  for (const auto& c : lower) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_lower_full(c.input), c.expected);
  }
  const TextCase upper[] = {
      {"ascii", "cn", "CN"},
      {"sharp s grows", "straße", "STRASSE"},
      {"ligature", "ﬁ", "FI"},
      {"ill-formed bytes pass through", "a\xFF" "b", "A\xFF" "B"},
  };
  for (const auto& c : upper) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_upper_full(c.input), c.expected);
  }
}

}  // namespace
}  // namespace vesk::common
