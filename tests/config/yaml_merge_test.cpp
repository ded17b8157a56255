/*
 * Tests the expansion of YAML "<<" merge keys in a parsed document. The helper reads the text,
 * expands the tree in place and renders either the tree or the error as a string, so both tables
 * are plain string comparisons. One table fixes which value wins and in what order keys end up,
 * the other the message for each kind of value that cannot be merged.
 */
#include "config/yaml/merge.hpp"

#include <gtest/gtest.h>

#include "config/yaml/reader.hpp"
#include "support/yaml_text.hpp"

namespace vesk::config::yaml {
namespace {

// The two prefixes differ so that a document that fails to read cannot pass for one whose merge
// was rejected.
std::string merged(std::string_view yaml) {
  auto v = read_document(yaml);
  if (!v) return "read error: " + v.error().message;
  if (auto r = expand_merge_keys(*v); !r) return "error: " + r.error().message;
  return test::yaml_debug_text(*v);
}

TEST(YamlMergeTest, ExpandsMergeKeys) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* tree;
  };
  // A mapping's own keys come first in their written order, then the merged ones it lacks: b: 3
  // stays and a: 1 is added after it. In a list the earlier mapping wins, so a is 1 from *p and
  // not 2 from *q.
  const Case cases[] = {
      {"explicit key wins", "base: &b {a: 1, b: 2}\nx:\n  <<: *b\n  b: 3\n",
       R"({"base": {"a": 1, "b": 2}, "x": {"b": 3, "a": 1}})"},
      {"explicit key after the merge entry wins", "x:\n  b: 0\n  <<: {b: 9, z: 1}\n  c: 2\n",
       R"({"x": {"b": 0, "c": 2, "z": 1}})"},
      {"earlier merged mapping wins", "p: &p {a: 1}\nq: &q {a: 2, c: 3}\nx: {<<: [*p, *q]}\n",
       R"({"p": {"a": 1}, "q": {"a": 2, "c": 3}, "x": {"a": 1, "c": 3}})"},
      {"chains resolve", "a: &a {k: 1}\nb: &b {<<: *a, m: 2}\nc: {<<: *b, n: 3}\n",
       R"({"a": {"k": 1}, "b": {"m": 2, "k": 1}, "c": {"n": 3, "m": 2, "k": 1}})"},
      {"inside sequences", "- <<: {a: 1}\n  b: 2\n", R"([{"b": 2, "a": 1}])"},
      {"deep inside values", "x: [{y: {<<: {a: 1}}}]", R"({"x": [{"y": {"a": 1}}]})"},
      {"empty merge list", "x: {<<: [], a: 1}", R"({"x": {"a": 1}})"},
      {"quoted << is an ordinary key", "'<<': {a: 1}", R"({"<<": {"a": 1}})"},
      {"merged values keep tags", "x: {<<: {a: !t 1}}", R"({"x": {"a": !t 1}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merged(c.yaml), c.tree);
  }
}

TEST(YamlMergeTest, RejectsWhatCannotBeMerged) {
  struct Case {
    const char* yaml;
    const char* message;
  };
  // The wording depends on the place: a bad direct value could have been a mapping or a list, a
  // bad list element just a mapping. One good element does not save the list, and a tag is refused
  // even around a mapping.
  const Case cases[] = {
      {"x: {<<: 1}", "expected a mapping or list of mappings for merging, but found scalar"},
      {"x: {<<: ~}", "expected a mapping or list of mappings for merging, but found scalar"},
      {"x: {<<: 'a'}", "expected a mapping or list of mappings for merging, but found scalar"},
      {"x: {<<: [1]}", "expected a mapping for merging, but found scalar"},
      {"x: {<<: [{a: 1}, ~]}", "expected a mapping for merging, but found scalar"},
      {"x: {<<: [[a]]}", "expected a mapping for merging, but found sequence"},
      {"x: {<<: !t {a: 1}}", "unexpected tagged value in merge"},
      {"x: {<<: [!t {a: 1}]}", "unexpected tagged value in merge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(merged(c.yaml), std::string("error: ") + c.message);
  }
}

}  // namespace
}  // namespace vesk::config::yaml
