// The YAML reader against a reference reader: each corpus file is read by
// ruamel.yaml's safe loader (tests/interop/yaml_oracle/oracle.py) and by our
// reader with merge keys applied, and both print the same canonical JSON.
// Documents one must reject, the other must reject too.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/yaml/merge.hpp"
#include "config/yaml/reader.hpp"
#include "support/yaml_oracle.hpp"
#include "support/yaml_text.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

const fs::path kOracleDir = fs::path(VESK_SOURCE_DIR) / "tests/interop/yaml_oracle";

using test::OracleRun;

OracleRun run_oracle(const std::vector<std::string>& args) { return test::run_yaml_oracle(args); }

// Our reading in the oracle's form, or "error: <message>".
std::string ours(std::string_view text) {
  // Reading and merging can both fail, and both failures get the same prefix, so the rejection
  // test accepts an error from either step.
  auto v = config::yaml::read_document(text);
  if (!v) return "error: " + v.error().message;
  // Merge keys are expanded in place in *v, which is then printed. Without this step a document
  // using them would keep the raw merge entry and differ from the reference, which has them
  // applied.
  if (auto m = config::yaml::expand_merge_keys(*v); !m) return "error: " + m.error().message;
  return test::yaml_canonical_json(*v);
}

// Binary mode keeps the line endings as they are on disk, so our reader sees the file's exact
// bytes. A file that cannot be opened yields an empty string, not an error.
std::string yaml_oracle_read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Looks at the directory itself, not its subdirectories, and takes the exact extension ".yaml"
// only. A missing directory throws. Iteration order is unspecified, so the sort gives every run
// the same order.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".yaml") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(YamlOracleTest, CorpusReadsTheSame) {
  auto files = files_in(kOracleDir / "corpus");
  // With no files the loop below would pass without checking anything, so a minimum count is
  // required.
  ASSERT_GE(files.size(), 9u);
  for (const fs::path& f : files) {
    SCOPED_TRACE(f.filename().string());
    OracleRun ref = run_oracle({f.string()});
    // A failing oracle ends the whole test here, while a mismatch below is recorded and the next
    // file still runs.
    ASSERT_EQ(ref.status, 0) << "the oracle failed: " << ref.out;
    EXPECT_EQ(ours(yaml_oracle_read_file(f)), ref.out);
  }
}

TEST(YamlOracleTest, BothRejectTheSameDocuments) {
  auto files = files_in(kOracleDir / "rejected");
  ASSERT_GE(files.size(), 9u);
  for (const fs::path& f : files) {
    SCOPED_TRACE(f.filename().string());
    OracleRun ref = run_oracle({f.string()});
    // Python also exits with 1 on an uncaught exception, so the "error: " prefix is checked as
    // well to tell a reported rejection from a crash.
    EXPECT_EQ(ref.status, 1) << ref.out;
    EXPECT_TRUE(ref.out.starts_with("error: ")) << ref.out;
    EXPECT_TRUE(ours(yaml_oracle_read_file(f)).starts_with("error: ")) << ours(yaml_oracle_read_file(f));
  }
}

// Where our plain-scalar choices (config/yaml/scalar.hpp) differ from
// ruamel's YAML 1.2 reading, both readings are pinned here with the reason.
TEST(YamlOracleTest, DocumentedDifferences) {
  // The two expected readings hold only the value of key "a"; the loop adds the map around them.
  // In the ruamel field, "error" means the reference rejects the text.
  struct Case {
    const char* yaml;
    const char* ruamel;
    const char* vesk;
    const char* reason;
  };
  const Case cases[] = {
      {"a: 0123", R"({"int":"123"})", R"({"str":"0123"})",
       "a leading zero is read neither as octal nor as decimal: the text stays a string"},
      {"a: 00", R"({"int":"0"})", R"({"str":"00"})", "likewise"},
      {"a: -012", R"({"int":"-12"})", R"({"str":"-012"})", "likewise, after a sign"},
      {"a: 1_000", R"({"int":"1000"})", R"({"str":"1_000"})", "digit separators are not part of a number"},
      {"a: 0x1_F", R"({"int":"31"})", R"({"str":"0x1_F"})", "likewise in other radices"},
      {"a: .5e3", R"({"str":".5e3"})", R"({"float":"500"})",
       "a fraction without integer digits takes an unsigned exponent too"},
      {"a: 1e400", R"({"float":"inf"})", R"({"str":"1e400"})", "a float must be finite"},
      {"a: 2001-12-14", R"({"other":"date"})", R"({"str":"2001-12-14"})", "no timestamp type"},
      {"a: !!binary aGk=", R"({"other":"bytes"})", R"({"str":"aGk="})", "no binary type; the text is kept"},
      {"a: =", "error", R"({"str":"="})", "no YAML 1.1 value type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    SCOPED_TRACE(c.reason);
    OracleRun ref = run_oracle({"--text", c.yaml});
    // For "a: 0123" this builds {"map":[[{"str":"a"},{"int":"123"}]]}. The bare word "error" is
    // left unwrapped.
    std::string want_ref = std::string(c.ruamel) == "error" ? "error" : R"({"map":[[{"str":"a"},)" +
                                                                            std::string(c.ruamel) + "]]}";
    // Any non-zero status is reduced to "error", so the reference's message text is not pinned.
    EXPECT_EQ(ref.status == 0 ? ref.out : "error", want_ref);
    EXPECT_EQ(ours(c.yaml), R"({"map":[[{"str":"a"},)" + std::string(c.vesk) + "]]}");
  }
}

}  // namespace
}  // namespace vesk
