/*
 * Tests two debug renderings of YAML values that name each value's kind and hide credentials.
 * Every document is rendered both ways, as a plain value and as a map, and both are compared with
 * fixed text. The two differ just for a mapping at the top level.
 */
#include "config/debug_notation.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config/yaml/reader.hpp"

namespace vesk::config {
namespace {

// On a parse error this records a failure and returns a default value, so the caller goes on
// without touching a missing result.
yaml::Value doc(std::string_view text) {
  auto v = config::yaml::read_document(text);
  EXPECT_TRUE(v) << v.error().message;
  return v ? *v : yaml::Value{};
}

TEST(DebugNotationTest, Values) {
  struct Case {
    const char* yaml;
    std::string value;  // debug_notation
    std::string map;    // debug_map_notation
  };
  // The map form drops the outer "Mapping" and shows string keys bare, so String("a") becomes "a",
  // while the key 2 stays Number(2) and nested mappings keep the full form. A tag around the top
  // mapping prevents the short form. Hiding goes by key name, ignoring case as UUID shows, and
  // replaces nested content as a whole; a null credential still prints as Null.
  const Case cases[] = {
      {"~", "Null", "Null"},
      {"[true, 5, -1.5, .nan, -.inf, 'a\"b\\n']",
       R"(Sequence [Bool(true), Number(5), Number(-1.5), Number(.nan), Number(-.inf), String("a\"b\\n")])",
       R"(Sequence [Bool(true), Number(5), Number(-1.5), Number(.nan), Number(-.inf), String("a\"b\\n")])"},
      {"{a: [1, x], 2: y}", R"(Mapping {String("a"): Sequence [Number(1), String("x")], Number(2): String("y")})",
       R"({"a": Sequence [Number(1), String("x")], Number(2): String("y")})"},
      {"!c {a: !d 1}",
       R"(TaggedValue { tag: !c, value: Mapping {String("a"): TaggedValue { tag: !d, value: Number(1) }} })",
       R"(TaggedValue { tag: !c, value: Mapping {String("a"): TaggedValue { tag: !d, value: Number(1) }} })"},
      // Credentials show their kind only, at any depth and whatever their kind.
      {"{name: n, password: hunter2, UUID: 5, plugin-opts: {obfs-password: [x], psk: !t y, token: ~}}",
       R"(Mapping {String("name"): String("n"), String("password"): String(value hidden), String("UUID"): )"
       R"(Number(value hidden), String("plugin-opts"): Mapping {String("obfs-password"): Sequence(value hidden), )"
       R"(String("psk"): TaggedValue(value hidden), String("token"): Null}})",
       R"({"name": String("n"), "password": String(value hidden), "UUID": Number(value hidden), "plugin-opts": )"
       R"(Mapping {String("obfs-password"): Sequence(value hidden), String("psk"): TaggedValue(value hidden), )"
       R"(String("token"): Null}})"},
      {"[{private-key: {a: b}}]", R"(Sequence [Mapping {String("private-key"): Mapping(value hidden)}])",
       R"(Sequence [Mapping {String("private-key"): Mapping(value hidden)}])"},
      // A credential's name as a value is no credential.
      {"[password]", R"(Sequence [String("password")])", R"(Sequence [String("password")])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    const yaml::Value v = doc(c.yaml);
    EXPECT_EQ(debug_notation(v), c.value);
    EXPECT_EQ(debug_map_notation(v), c.map);
  }
}

}  // namespace
}  // namespace vesk::config
