/*
 * Pins down the small helpers that split HTTP/1 text: token and list rules, the search for the end
 * of a head, stray CR or LF bytes, and line ends. The searches work on byte spans and return a
 * position, while the line helpers take a reader and advance it past what they accept.
 */
#include "protocol/http1/syntax.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::protocol::http1 {
namespace {

// The span does not own its bytes, so the text must outlive it.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Http1Syntax, TokensAndLists) {
  EXPECT_TRUE(is_token("X-Forwarded-For"));
  EXPECT_TRUE(is_token("!#$%&'*+-.^_`|~09azAZ"));
  for (std::string_view bad : {"", "a b", "a:b", "a\"", "caf\xc3\xa9", "a\x7f", "(x)", "a,b", "a/b"})
    EXPECT_FALSE(is_token(bad)) << bad;
  EXPECT_EQ(trim_ows(" \t keep-alive \t"), "keep-alive");
  std::vector<std::string> seen;
  // Elements come without the whitespace around them, and empty ones are passed on too, including
  // the one after the last comma: four in all.
  EXPECT_TRUE(for_each_list_element(" a ,, b\t,", [&](std::string_view e) {
    seen.emplace_back(e);
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_FALSE(for_each_list_element("a,stop,c", [](std::string_view e) { return e != "stop"; }));
  EXPECT_TRUE(equals_ignore_ascii_case("Content-Length", "content-LENGTH"));
}

// A terminator split across reads is found when the search restarts three
// bytes before the previous end.
TEST(Http1Syntax, HeadEndFoundAcrossEverySplit) {
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\nbody";
  for (std::size_t split = 0; split <= head.size(); ++split) {
    const std::size_t first = find_head_end(bytes(std::string_view(head).substr(0, split)), 0);
    // Up to three of the four terminator bytes may lie before the split. With a split at 26 the
    // search restarts at 23, where the terminator begins, and returns 27.
    const std::size_t end = first != 0 ? first : find_head_end(bytes(head), split >= 3 ? split - 3 : 0);
    EXPECT_EQ(end, head.find("body")) << "split at " << split;
  }
  EXPECT_EQ(find_head_end(bytes("\r\n\r"), 0), 0u);
  EXPECT_EQ(find_head_end(bytes("x"), 10), 0u);
}

TEST(Http1Syntax, BareCrAndLf) {
  const struct {
    std::string_view text;
    // Tells whether a CR as the last byte is final. If more input may follow, an LF could still
    // complete it, so it is not reported.
    bool cr_at_end_is_bare;
    std::size_t expected;
  } cases[] = {
      {"a\r\nb\r\n", false, std::string_view::npos},
      {"\nab", false, 0},
      {"a\nb", false, 1},
      {"a\rb", false, 1},
      {"ab\r", false, std::string_view::npos},
      {"ab\r", true, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_bare_cr_lf(bytes(c.text), 0, c.text.size(), c.cr_at_end_is_bare), c.expected)
        << testing::PrintToString(std::string(c.text));
  }
}

TEST(Http1Syntax, LineEndsThroughTheReader) {
  const struct {
    std::string_view text;
    LineEnd expected;
    // Bytes left in the reader: partial and bare CR results consume nothing, so a caller can try
    // again with more input.
    std::size_t left;
  } cases[] = {
      {"\r\nX", LineEnd::Ended, 1}, {"\nX", LineEnd::Ended, 1}, {"X\r\n", LineEnd::None, 3},
      {"", LineEnd::Partial, 0},    {"\r", LineEnd::Partial, 1}, {"\rX", LineEnd::BareCr, 2},
  };
  for (const auto& c : cases) {
    common::ByteReader r(c.text);
    EXPECT_EQ(take_line_end(r), c.expected) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(r.remaining(), c.left);
  }
  common::ByteReader r(std::string_view("Host: x"));
  EXPECT_EQ(read_while(r, is_tchar), "Host");
  // The colon is no token character, so this read is empty and leaves the reader where it was.
  EXPECT_EQ(read_while(r, is_tchar), "");
  EXPECT_EQ(r.remaining(), 3u);
}

}  // namespace
}  // namespace vesk::protocol::http1
