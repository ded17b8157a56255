/*
 * Feeds YAML text to the document reader and checks the value tree, the source positions, the
 * error messages, the caps on alias copies and the equality of values. Most tests are tables: a
 * text is read, then the tree is turned into a debug string, or the error into its message, and
 * compared with the expected string. The equality test reads two texts and compares the trees
 * directly, together with their hashes. The limits are tested from both sides where that matters,
 * at the last accepted size and one step beyond.
 */
#include "config/yaml/reader.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/yaml_text.hpp"

namespace vesk::config::yaml {
namespace {

using test::yaml_debug_text;

std::string yaml_reader_repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Folds both outcomes into one string, so a table row needs a single comparison. An input that was
// expected to fail but is accepted shows its tree in the test output.
std::string read_text(std::string_view yaml) {
  auto v = read_document(yaml);
  if (!v) return "error: " + v.error().message;
  return yaml_debug_text(*v);
}

TEST(YamlReaderTest, BuildsTheTree) {
  struct Case {
    const char* name;
    std::string yaml;
    // A null pointer here means that reading must succeed but the tree is not compared, as for the
    // 256 levels, whose debug text would be long.
    const char* tree;
  };
  // Quoting decides the kind: 1 is an integer while '1' is a string, unless a standard tag such as
  // !!int converts it. Custom tags stay on the value, and an alias yields a copy of what its
  // anchor held at that point, so redefining `x` changes `d` but not `b`.
  const Case cases[] = {
      {"empty text", "", "null"},
      {"comments only", "# a\n  # b\n", "null"},
      {"empty document", "---\n", "null"},
      {"explicit end", "--- \n...\n", "null"},
      {"top scalar", "hello", R"("hello")"},
      {"mapping order kept", "b: 1\na: 2\nc: 3\n", R"({"b": 1, "a": 2, "c": 3})"},
      {"quoted scalars are strings", "a: '1'\nb: \"true\"\nc: 1\nd: \"~\"\ne: ''",
       R"({"a": "1", "b": "true", "c": 1, "d": "~", "e": ""})"},
      {"flow collections", "[1, {a: b}, ~, -2.5]", R"([1, {"a": "b"}, null, float(-2.5)])"},
      {"block sequence of mappings", "- a: 1\n  b: [x]\n- c\n", R"([{"a": 1, "b": ["x"]}, "c"])"},
      {"literal block", "a: |\n  x\n  y\nb: 1\n", R"({"a": "x\ny\n", "b": 1})"},
      {"folded block", "a: >\n  x\n  y\n", R"({"a": "x y\n"})"},
      {"missing values are null", "a:\nb: ~\nc: {d}\n", R"({"a": null, "b": null, "c": {"d": null}})"},
      {"standard tags apply", "a: !!str 123\nb: !!int '42'\nc: !!float 1\nd: !!bool 'true'\ne: !!null ''\n",
       R"({"a": "123", "b": 42, "c": float(1), "d": true, "e": null})"},
      {"non-specific tag changes nothing", "a: ! 12\nb: ! [1]\nc: ! 'x'", R"({"a": 12, "b": [1], "c": "x"})"},
      {"other core tags are dropped", "a: !!binary aGk=\nb: !!map {x: 1}\nc: !!seq [1]\nd: !!timestamp 2001-01-01",
       R"({"a": "aGk=", "b": {"x": 1}, "c": [1], "d": "2001-01-01"})"},
      {"custom tags are kept", "a: !foo 12\nb: !bar [1]\nc: !baz {x: 1}\nd: !q 'x'",
       R"({"a": !foo 12, "b": !bar [1], "c": !baz {"x": 1}, "d": !q "x"})"},
      {"verbatim and directive tags", "%TAG !e! tag:example.com,2000:\n---\na: !e!foo x\nb: !<tag:x.org,1:y> 1",
       R"({"a": tag:example.com,2000:foo "x", "b": tag:x.org,1:y 1})"},
      {"aliases copy", "a: &x [1, {k: v}]\nb: *x\n", R"({"a": [1, {"k": "v"}], "b": [1, {"k": "v"}]})"},
      {"aliases of a nested anchor copy", "a: [plain-text-past-sso, &y anchored-text-past-sso, z]\nb: *y\nc: [*y]",
       R"({"a": ["plain-text-past-sso", "anchored-text-past-sso", "z"], "b": "anchored-text-past-sso", "c": ["anchored-text-past-sso"]})"},
      {"anchor redefined", "a: &x 1\nb: *x\nc: &x 2\nd: *x", R"({"a": 1, "b": 1, "c": 2, "d": 2})"},
      {"alias as key", "- &k a\n- {*k : 1}", R"(["a", {"a": 1}])"},
      {"non-ASCII text", "名前: \"caf\\u00e9\"\nb: ü\n", R"({"名前": "café", "b": "ü"})"},
      {"byte-order mark at start", "\xEF\xBB\xBF" "a: 1", R"({"a": 1})"},
      {"complex and non-string keys", "? [1, 2]\n: x\n1: a\n0x2: b\n~: n\n",
       R"({[1, 2]: "x", 1: "a", 2: "b", null: "n"})"},
      {"keys equal by text but not by kind", "1: a\n'1': b", R"({1: "a", "1": "b"})"},
      {"256 levels", yaml_reader_repeat("- ", 256) + "x", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = read_document(c.yaml);
    // Stops the test on failure, because the lines after it dereference the result.
    ASSERT_TRUE(v) << v.error().message;
    if (c.tree) {
      EXPECT_EQ(yaml_debug_text(*v), c.tree);
    }
  }
  // An empty view without storage (of an empty byte vector) is empty text.
  auto none = read_document(std::string_view{});
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->is_null());
}

TEST(YamlReaderTest, KeepsStylesAndPositions) {
  auto v = read_document("a: plain\nb: 'single'\nc: \"double\"\nd: |\n  lit\ne: >\n  fold\nf:\n  - [x, 1]\n");
  ASSERT_TRUE(v) << v.error().message;
  const ScalarStyle styles[] = {ScalarStyle::Plain, ScalarStyle::SingleQuoted, ScalarStyle::DoubleQuoted,
                                ScalarStyle::Literal, ScalarStyle::Folded};
  // The first five entries are in the order of the styles array. The sixth, `f`, holds a sequence
  // and is used for the nested positions below.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(v->entries()[i].value.style(), styles[i]) << i;
  EXPECT_EQ(v->mark(), (Mark{1, 1}));
  EXPECT_EQ(v->entries()[1].key.mark(), (Mark{2, 1}));
  // The mark of a quoted scalar is its opening quote, here column 4, not the first character of
  // its text.
  EXPECT_EQ(v->entries()[1].value.mark(), (Mark{2, 4}));
  // This is a reference into the tree owned by `v`, so `v` has to outlive it.
  const Value& inner = v->find("f")->items()[0];
  EXPECT_EQ(inner.mark(), (Mark{9, 5}));
  EXPECT_EQ(inner.items()[1].mark(), (Mark{9, 9}));
  // The scalar is an integer by kind, yet its source text stays available.
  EXPECT_EQ(inner.items()[1].text(), "1");
}

TEST(YamlReaderTest, ErrorsCarryPositions) {
  // Alias depth: an anchored node 200 levels deep used 60 levels down.
  std::string deep_alias = "- &x " + yaml_reader_repeat("[", 200) + yaml_reader_repeat("]", 200) + "\n- " + yaml_reader_repeat("[", 60) + "*x" +
                           yaml_reader_repeat("]", 60) + "\n";
  struct Case {
    const char* name;
    std::string yaml;
    const char* message;
  };
  // Parse errors give a line and column counted from 1, while errors in the bytes give an offset
  // counted from 0. A repeated key is reported where it occurs the second time, and keys are
  // compared after resolving, so 1 and 0x1 collide. For the depth limit, 257 dashes with a space
  // each put the last dash at column 2 * 256 + 1 = 513. The alias case adds 60 levels to 200, and
  // its column 63 is the alias itself, after "- " and 60 brackets.
  const Case cases[] = {
      {"unclosed flow", "a: [1, 2",
       "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence at line 1 column 4"},
      {"mapping in a plain value", "a: b: c", "mapping values are not allowed in this context at line 1 column 5"},
      {"tab indentation", "a:\n\tb: 1",
       "found character that cannot start any token at line 2 column 1, while scanning for the next token"},
      {"second document", "a: 1\n---\nb: 2", "more than one YAML document at line 2 column 1"},
      {"second document after end marker", "a\n...\n---\nb", "more than one YAML document at line 3 column 1"},
      {"unknown anchor", "a: *x", "unknown anchor `x` at line 1 column 4"},
      {"alias inside its own anchor", "a: &x [1, *x]", "unknown anchor `x` at line 1 column 11"},
      {"repeated key", "a: 1\nb: 2\na: 3", "duplicate entry with key \"a\" at line 3 column 1"},
      {"repeated key, quoting differs", "a: 1\n'a': 2", "duplicate entry with key \"a\" at line 2 column 1"},
      {"repeated key in flow", "{a: 1, a: 2}", "duplicate entry with key \"a\" at line 1 column 8"},
      {"repeated integer key", "1: a\n0x1: b", "duplicate entry with key 1 at line 2 column 1"},
      {"repeated null key", "~: a\nnull: b", "duplicate entry with null key at line 2 column 1"},
      {"repeated boolean key", "true: a\nTrue: b", "duplicate entry with key true at line 2 column 1"},
      {"repeated complex key", "? [1]\n: a\n? [1]\n: b", "duplicate entry in YAML map at line 3 column 3"},
      {"repeated key through an alias", "- &k a\n- {*k : 1, a: 2}", "duplicate entry with key \"a\" at line 2 column 12"},
      {"257 block levels", yaml_reader_repeat("- ", 257) + "x", "YAML document nests deeper than 256 levels at line 1 column 513"},
      {"257 flow levels", yaml_reader_repeat("[", 257) + yaml_reader_repeat("]", 257),
       "YAML document nests deeper than 256 levels at line 1 column 257"},
      {"alias deeper than the limit", deep_alias,
       "YAML document nests deeper than 256 levels at line 2 column 63"},
      {"bad !!int", "a: !!int abc", "cannot read \"abc\" as !!int at line 1 column 4"},
      {"bad !!bool", "a: !!bool yes", "cannot read \"yes\" as !!bool at line 1 column 4"},
      {"bad !!null", "a: !!null x", "cannot read \"x\" as !!null at line 1 column 4"},
      {"invalid UTF-8", "a: \xff", "invalid leading UTF-8 octet at position 3"},
      {"UTF-16 byte-order mark", "\xFF\xFE" "a\0:\0", "invalid leading UTF-8 octet at position 0"},
      {"control character", "a: \x01", "control characters are not allowed at position 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_text(c.yaml), std::string("error: ") + c.message);
  }
}

TEST(YamlReaderTest, AliasExpansionIsCapped) {
  // Nine levels of nine-fold aliases would materialise 9^9 nodes.
  std::string laughs = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // With the first line, `b` to `i` make nine levels. Each level refers nine times to the letter
  // before it, so the text stays short while the expanded tree grows ninefold per line.
  for (char c = 'b'; c <= 'i'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    // Argument 0 is used twice, as the mapping key and as the anchor name that the next round
    // refers to.
    laughs += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", c, prev);
  }
  EXPECT_EQ(read_text(laughs), "error: YAML alias expansion exceeds 1000000 nodes");

  // Exactly at the cap: a 1000-node sequence aliased 1000 times.
  std::string items = "a: &a [" + yaml_reader_repeat("1, ", 998) + "1]\nb: [";
  // The sequence `a` is 999 scalars plus the sequence node itself, 1000 nodes. The 999 repeats and
  // the final alias copy it 1000 times, which gives 1000000 and is still accepted. The nodes
  // written out in the text are not counted, or this document would already be over.
  std::string at_cap = items + yaml_reader_repeat("*a, ", 999) + "*a]\n";
  auto ok = read_document(at_cap);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->find("b")->items().size(), 1000u);
  // One more alias makes 1001 copies, or 1001000 nodes, and the document is refused.
  EXPECT_EQ(read_text(items + yaml_reader_repeat("*a, ", 1000) + "*a]\n"),
            "error: YAML alias expansion exceeds 1000000 nodes");

  // Few nodes, much text: a 1 MiB scalar copied 65 times.
  std::string big = "a: &a " + std::string(1024 * 1024, 'x') + "\nb: [" + yaml_reader_repeat("*a, ", 64) + "*a]\n";
  // The byte cap is 64 MiB and 65 copies of 1 MiB pass it, although the node count stays far below
  // its own cap.
  EXPECT_EQ(read_text(big), "error: YAML alias expansion exceeds 67108864 bytes");
}

TEST(YamlReaderTest, EqualityIsByMeaning) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Source spelling does not count, so 0x10 equals 16 and 'a' equals "a". Unlike plain
  // floating-point comparison, .nan equals .NaN here. The kind does count: the keys 1 and '1' are
  // different keys, and swapping their values makes the mappings unequal.
  const Case cases[] = {
      {"{x: 0x10, y: 'a', z: [1.0, .nan]}", "{x: 16, y: \"a\", z: [1.0, .NaN]}", true},
      // Mapping order carries no meaning, at any depth.
      {"{x: 16, y: 'a', z: [1.0, .nan]}", "{y: 'a', z: [1.0, .nan], x: 16}", true},
      {"[{a: {b: 1, c: 2}, d: 3}]", "[{d: 3, a: {c: 2, b: 1}}]", true},
      {"!t {a: 1, b: 2}", "!t {b: 2, a: 1}", true},
      {"{a: 1, b: 2, c: 3, d: 4}", "{a: 1, b: 2, d: 4, c: 3}", true},
      {"{1: a, '1': b}", "{'1': b, 1: a}", true},
      // Sequence order, values, tags and the set of keys do count.
      {"[1, 2]", "[2, 1]", false},
      {"{a: 1, b: 2}", "{b: 1, a: 2}", false},
      {"{a: 1, b: 2}", "{a: 1, c: 2}", false},
      {"{a: 1, b: 2}", "{a: 1, b: 2, c: 3}", false},
      {"{x: 16, y: a}", "{y: !t a, x: 16}", false},
      {"{1: a, '1': b}", "{'1': a, 1: b}", false},
      {"{a: 1}", "!t {a: 1}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = read_document(c.a);
    auto b = read_document(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a == *b, c.equal);
    // The reversed comparison catches an equality that looks only for the left side's entries in
    // the right side.
    EXPECT_EQ(*b == *a, c.equal);
    if (c.equal) {
      // Equal values must have equal hashes, or hashed lookup would miss them. Unequal values may
      // collide, so nothing is asked of their hashes.
      EXPECT_EQ(hash_value(*a), hash_value(*b));
    }
  }
  // Entries built by hand may repeat a key: they compare as multisets.
  auto entry = [](const char* k, int v) { return MapEntry{Value::string(k), Value::integer(v)}; };
  EXPECT_EQ(Value::mapping({entry("a", 1), entry("a", 2)}), Value::mapping({entry("a", 2), entry("a", 1)}));
  // Every entry on the left occurs on the right, so a plain membership test would call these
  // equal. Each match has to use up one entry.
  EXPECT_NE(Value::mapping({entry("a", 1), entry("a", 1)}), Value::mapping({entry("a", 1), entry("a", 2)}));
  EXPECT_EQ(Value::floating(0.0), Value::floating(-0.0));
  // The two zeros differ in their sign bit but compare equal, so the hash cannot be taken from the
  // raw bits alone.
  EXPECT_EQ(hash_value(Value::floating(0.0)), hash_value(Value::floating(-0.0)));
}

}  // namespace
}  // namespace vesk::config::yaml
