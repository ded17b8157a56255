// The YAML writer: the string rule, float texts and tags, each checked by the
// text written and by reading that text back with our own reader.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/yaml/reader.hpp"
#include "config/yaml/writer.hpp"

namespace vesk::config::yaml {
namespace {

// The document `{k: <v>}` as written.
std::string write_entry(const Value& v) {
  // The writer is driven by events, so the key and its value must follow each other between
  // begin_mapping and end_mapping. The text, or an error, comes out of finish().
  Writer w;
  w.begin_mapping();
  w.write_string("k");
  w.write_value(v);
  w.end_mapping();
  auto text = w.finish();
  EXPECT_TRUE(text.has_value()) << text.error().message;
  // Expectations that abort cannot be used in a function that returns a value. After a failure the
  // empty string goes on to the caller, whose own comparison then fails too.
  return text.value_or("");
}

// The value of "k" read back from `text`.
Value read_entry(const std::string& text) {
  auto doc = read_document(text);
  EXPECT_TRUE(doc.has_value()) << doc.error().message << "\n" << text;
  // Returns a marker value in place of dereferencing a missing document or key, so a bad text
  // shows up as a failed check and not as a crash.
  if (!doc || !doc->is_mapping() || doc->find("k") == nullptr) return Value::string("<unreadable>");
  return *doc->find("k");
}

// Each string must be written in exactly the expected style and come back as the same string.
TEST(YamlWriter, StringRule) {
  struct Case {
    std::string in;
    std::string written;  // the text after "k: "
  };
  // A text that some reader could take for another kind gets single quotes. Line breaks select a
  // literal block, "|-" when the string has no final newline and "|" when it has one. Carriage
  // returns and the NEL character need double quotes, where they can be escaped. 0X1F stays plain
  // because upper-case prefixes are not integers.
  const std::vector<Case> cases = {
      {"plain text", "plain text\n"},
      {"", "''\n"},
      {"true", "'true'\n"},
      {"False", "'False'\n"},
      {"null", "'null'\n"},
      {"~", "'~'\n"},
      {"12", "'12'\n"},
      {"-3", "'-3'\n"},
      {"0x1F", "'0x1F'\n"},
      {"0o17", "'0o17'\n"},
      {"0b101", "'0b101'\n"},
      {"1.5", "'1.5'\n"},
      {"1e5", "'1e5'\n"},
      {".inf", "'.inf'\n"},
      {".NaN", "'.NaN'\n"},
      {"0123", "'0123'\n"},
      {"-007", "'-007'\n"},
      {"<<", "'<<'\n"},
      // Strings to us, but not to every reader.
      {"yes", "'yes'\n"},
      {"off", "'off'\n"},
      {"1_000", "'1_000'\n"},
      {"01_", "'01_'\n"},
      {"1e400", "'1e400'\n"},
      {"2001-12-14", "'2001-12-14'\n"},
      {"=", "'='\n"},
      {"0X1F", "0X1F\n"},
      {"1.2.3.4", "1.2.3.4\n"},
      {"a: b", "'a: b'\n"},
      {"# not a comment", "'# not a comment'\n"},
      {"caf\xC3\xA9 \xE6\x97\xA5", "caf\xC3\xA9 \xE6\x97\xA5\n"},
      {"line one\nline two", "|-\n  line one\n  line two\n"},
      {"ends\n", "|\n  ends\n"},
      {"a\r\nb", "\"a\\r\\nb\"\n"},
      {"nel\xC2\x85x", "\"nel\\Nx\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string text = write_entry(Value::string(c.in));
    EXPECT_EQ(text, "k: " + c.written);
    const Value back = read_entry(text);
    // The kind comes first: without its quotes, "12" would read back as an integer and "true" as a
    // boolean.
    ASSERT_TRUE(back.is_string());
    EXPECT_EQ(back.as_string(), c.in);
  }
}

TEST(YamlWriter, LongStringsAreNeverFolded) {
  const std::string long_text(500, 'x');
  // One hundred times "word " plus "end" is 503 characters with many spaces, the places where an
  // emitter with a line width would break. The string of 500 x has no such place, so both are
  // tried.
  const std::string words = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "word ";
    return s + "end";
  }();
  EXPECT_EQ(write_entry(Value::string(long_text)), "k: " + long_text + "\n");
  EXPECT_EQ(write_entry(Value::string(words)), "k: " + words + "\n");
}

TEST(YamlWriter, FloatTexts) {
  struct Case {
    double in;
    std::string text;
  };
  // The text must read back as a float. 1.0 therefore keeps its ".0", as a bare 1 would be an
  // integer, while 1e+20 needs no point because the exponent is enough. The largest and the
  // smallest positive double cover the ends of the range.
  const std::vector<Case> cases = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {1e20, "1e+20"},
      {1e-7, "1e-07"},
      {123456789.0, "123456789.0"},
      {std::numeric_limits<double>::infinity(), ".inf"},
      {-std::numeric_limits<double>::infinity(), "-.inf"},
      {std::numeric_limits<double>::quiet_NaN(), ".nan"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_float(c.in), c.text);
    const Value back = read_entry(write_entry(Value::floating(c.in)));
    ASSERT_TRUE(back.is_float());
    // NaN equals nothing, itself included, so it is tested by class. For the others the sign is
    // compared apart from the value, because -0.0 == 0.0 would hide a lost minus sign.
    if (std::isnan(c.in))
      EXPECT_TRUE(std::isnan(back.as_float()));
    else
      EXPECT_EQ(std::signbit(back.as_float()), std::signbit(c.in));
    if (!std::isnan(c.in)) {
      // Exact equality is intended: 0.1 must give back the same double, not a near one.
      EXPECT_EQ(back.as_float(), c.in);
    }
  }
}

TEST(YamlWriter, TaggedValuesKeepTheirTags) {
  // A string that looks like a number is quoted even under a tag. That keeps it apart from the
  // tagged integer below, which has the same digits.
  Value tagged_string = Value::string("12");
  tagged_string.set_tag("!keep");
  Value tagged_int = Value::integer(12);
  tagged_int.set_tag("!keep");
  Value uri_tagged = Value::mapping({{Value::string("a"), Value::null()}});
  // This tag does not start with an exclamation mark, so the writer has to use the verbatim form
  // !<...>.
  uri_tagged.set_tag("tag:example.com,2000:app");
  Value tagged_null = Value::null();
  tagged_null.set_tag("!none");
  const Value tree = Value::sequence({tagged_string, tagged_int, uri_tagged, tagged_null});

  const std::string text = write_entry(tree);
  EXPECT_EQ(text,
            "k:\n"
            "- !keep '12'\n"
            "- !keep 12\n"
            "- !<tag:example.com,2000:app>\n"
            "  a: null\n"
            "- !none null\n");
  // Value equality includes tags and kinds, so this one comparison covers all four items.
  EXPECT_EQ(read_entry(text), tree);
}

TEST(YamlWriter, MultiLineAndOddKeysReadBack) {
  // The keys are a string with a line break, one of 200 characters, an integer and the merge sign
  // as a plain string. The empty sequence and the empty mapping must come back as such and not as
  // null.
  const Value tree = Value::mapping({
      {Value::string("two\nlines"), Value::integer(1)},
      {Value::string(std::string(200, 'k')), Value::integer(2)},
      {Value::integer(7), Value::sequence()},
      {Value::string("<<"), Value::string("not a merge")},
      {Value::string("empty"), Value::mapping()},
  });
  EXPECT_EQ(read_entry(write_entry(tree)), tree);
}

TEST(YamlWriter, InvalidUtf8IsAnError) {
  // The writer is used directly because write_entry expects success.
  Writer w;
  w.begin_mapping();
  w.write_string("k");
  w.write_string("bad \xFF byte");
  w.end_mapping();
  // The bad byte is passed in earlier, but the calls in between need no checks: the failure is
  // reported here.
  auto text = w.finish();
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message, "YAML emitter: invalid UTF-8 in YAML output");
}

}  // namespace
}  // namespace vesk::config::yaml
