/*
 * Checks how a geosite file on disk becomes a GeositeDb, for the binary .mrs form and the protobuf
 * .dat form, and which log lines each outcome leaves. The tests make their input as bytes:
 * mrs_body and mrs_file lay out the .mrs form by hand, while encode has protoc turn text into the
 * .dat form. Most pass those bytes to load_bytes, which writes them to a temporary file, runs
 * load_geosite on it under a log capture and returns the database with the captured events. A null
 * database means the load failed, whereas a file that parses but yields nothing gives an empty
 * one.
 */
#include "rules/geosite_loader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/config_dir.hpp"
#include "support/byte_files.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"
#include "support/regex_budget.hpp"
#include "support/temp_dir.hpp"

namespace vesk::rules {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::read_file_bytes;
using test::write_file_bytes;
using test::zstd_compress;
using test::operator+;
using test::text_bytes;

// Writes v big-endian in exactly width bytes, dropping higher bits that do not fit. For example,
// be(704, 2) gives 0x02 0xC0, since 704 >> 8 is 2 and the low byte is 192.
Bytes be(std::uint64_t v, int width) {
  Bytes out;
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

// encode: a text-format message encoded by protoc from the fixture schema.
Bytes encode(std::string_view message, std::string_view text_proto) {
  test::TempDir dir;
  write_file_bytes(dir / "in.txt", text_bytes(text_proto));
  const std::string fixtures = VESK_SOURCE_DIR "/tests/rules/fixtures";
  // The "sh" after the script becomes $0, so the fixture directory is $1, the message name $2, the
  // input $3 and the output $4. Passing them as quoted positional parameters keeps paths with
  // spaces in one piece. A failing protoc is reported here but does not stop the helper, because
  // gtest's ASSERT macros cannot be used in a function that returns a value.
  EXPECT_EQ(test::run_command({"sh", "-c", "protoc -I \"$1\" --encode=\"$2\" geosite.proto < \"$3\" > \"$4\"",
                               "sh", fixtures, std::string(message), (dir / "in.txt").string(),
                               (dir / "out").string()}),
            0);
  return read_file_bytes(dir / "out");
}

struct Category {
  std::string name;
  std::vector<std::string> domains;
};

// Lays out the uncompressed body: a 4-byte category count, then for each category a 2-byte name
// length, the name, a 4-byte domain count and the domains, each after its own 2-byte length. One
// category "cn" holding "a.cn" takes 4 + 2 + 2 + 4 + 2 + 4 = 18 bytes.
Bytes mrs_body(const std::vector<Category>& cats) {
  Bytes b = be(cats.size(), 4);
  for (const auto& c : cats) {
    b = b + be(c.name.size(), 2) + text_bytes(c.name) + be(c.domains.size(), 4);
    for (const auto& d : c.domains) b = b + be(d.size(), 2) + text_bytes(d);
  }
  return b;
}

// The header is ten bytes: the four-byte magic, version 1, the type and four zero bytes. Only what
// follows it is compressed, so a test can damage the header and the payload separately. Type 0 is
// the domain type the loader accepts.
Bytes mrs_file(const Bytes& compressed, std::uint8_t type = 0) {
  return text_bytes("MRS!") + Bytes{1, type, 0, 0, 0, 0} + compressed;
}

// The outcome of one load: db is null when the load failed, and events holds what was logged
// during that load alone.
struct Loaded {
  GeositeDbPtr db;
  std::vector<std::string> events;
};

// Runs one load with a single candidate path. The capture starts after the file is written and
// before load_geosite runs, so events holds the loader's output. A null wanted loads every
// category.
Loaded load_bytes(const Bytes& file, const std::unordered_set<std::string>* wanted,
                  std::size_t max_file_bytes = kMaxGeositeFileBytes) {
  test::TempDir dir;
  const auto path = dir / "geosite.x";
  write_file_bytes(path, file);
  test::LogCapture log("info");
  const std::vector<std::filesystem::path> candidates{path};
  Loaded out;
  out.db = load_geosite(candidates, wanted, max_file_bytes);
  for (auto e : log.events()) {
    // The temporary path differs from run to run, so each occurrence becomes PATH and tests can
    // compare whole messages. The search restarts after each replacement because one message may
    // name the path twice, as the .dat failure does.
    for (auto at = e.find(path.string()); at != std::string::npos; at = e.find(path.string()))
      e.replace(at, path.string().size(), "PATH");
    out.events.push_back(e);
  }
  return out;
}

TEST(GeositeSearchPaths, FourCandidates) {
  const auto dir = common::resolve_config_dir();
  const auto paths = geosite_search_paths();
  ASSERT_EQ(paths.size(), 4u);
  // Order matters, since the loader takes the first candidate that exists: the configuration
  // directory comes before ./vesk, and .mrs before .dat within each.
  EXPECT_EQ(paths[0], dir / "geosite.mrs");
  EXPECT_EQ(paths[1], dir / "geosite.dat");
  EXPECT_EQ(paths[2], std::filesystem::path("./vesk/geosite.mrs"));
  EXPECT_EQ(paths[3], std::filesystem::path("./vesk/geosite.dat"));
}

TEST(GeositeLoad, FirstExistingCandidateOnly) {
  test::TempDir dir;
  const std::vector<std::filesystem::path> candidates{dir / "geosite.mrs", dir / "geosite.dat"};
  {
    // This capture sits in its own scope so that it ends before the later loads and holds only the
    // not-found warning.
    test::LogCapture log("info");
    EXPECT_EQ(load_geosite(candidates, nullptr), nullptr);
    EXPECT_EQ(log.events(),
              std::vector<std::string>{fmt::format(
                  "WARN vesk_rules::geosite: geosite DB not found in any of the discovery paths; "
                  "GEOSITE rules will not match. Place a geosite.mrs or geosite.dat file at one of: "
                  "{}, {}",
                  candidates[0].string(), candidates[1].string())});
  }
  write_file_bytes(dir / "geosite.dat", encode("fixture.SiteFile",
                                         R"(entry { country_code: "cn" domain { type: 3 value: "a.cn" } })"));
  EXPECT_NE(load_geosite(candidates, nullptr), nullptr);
  // A corrupt .mrs is used (and fails); the .dat behind it is not tried.
  write_file_bytes(dir / "geosite.mrs", text_bytes("MRS!") + Bytes{1});
  // The .mrs has five bytes, the magic plus one, so the six header bytes due at offset 4 find only
  // one. The valid .dat written above is still there, which makes the null result proof that there
  // is no fallback.
  test::LogCapture log("info");
  EXPECT_EQ(load_geosite(candidates, nullptr), nullptr);
  EXPECT_EQ(log.events(), std::vector<std::string>{fmt::format(
                              "ERROR vesk_rules::geosite: failed to load geosite DB: geosite: mrs parse "
                              "error: mrs: truncated header at offset 4: need 6 bytes, have 1 path={}",
                              candidates[0].string())});
}

// The file is read whole, so its size is capped before anything is read;
// a file of exactly the cap still loads.
TEST(GeositeLoad, FileSizeIsCapped) {
  const Bytes file = mrs_file(zstd_compress(mrs_body({{"cn", {"a.cn"}}})));
  EXPECT_NE(load_bytes(file, nullptr, file.size()).db, nullptr);
  // One byte less than the file's size is the smallest step over the cap. Together with the load
  // above, this pins the comparison as "greater than", not "greater or equal".
  const Loaded over = load_bytes(file, nullptr, file.size() - 1);
  EXPECT_EQ(over.db, nullptr);
  EXPECT_EQ(over.events, std::vector<std::string>{fmt::format(
                             "ERROR vesk_rules::geosite: failed to load geosite DB: geosite: file I/O error: "
                             "file exceeds {} bytes path=PATH",
                             file.size() - 1)});
}

TEST(GeositeMrs, WantedCategoriesOnly) {
  // "CN" is stored in capitals but wanted, looked up and counted as "cn", so the loader must
  // lower-case category names. The unwanted "ads" sits between two wanted ones and holds a
  // 704-byte domain, so its entries must be stepped over by their exact lengths or "google" would
  // be read from the wrong place.
  const Bytes body = mrs_body({{"CN", {"+.example.cn", "b.cn"}},
                               {"ads", {std::string(700, 'x') + ".com", "ads.test"}},
                               {"google", {"google.com"}}});
  const std::unordered_set<std::string> wanted{"cn", "google"};
  const Loaded l = load_bytes(mrs_file(zstd_compress(body)), &wanted);
  ASSERT_NE(l.db, nullptr);
  EXPECT_TRUE(l.events.empty());
  EXPECT_TRUE(geosite_match(*l.db, "cn", "x.example.cn"));
  EXPECT_TRUE(geosite_match(*l.db, "CN", "b.cn"));
  EXPECT_TRUE(geosite_match(*l.db, "google", "google.com"));
  EXPECT_FALSE(l.db->domains.contains("ads"));
  EXPECT_EQ(l.db->counts.at("cn"), 2u);
  EXPECT_TRUE(l.db->keywords.empty());

  // The same body without a filter shows that "ads" was left out above because of the filter and
  // not because it could not be read.
  const Loaded all = load_bytes(mrs_file(zstd_compress(body)), nullptr);
  ASSERT_NE(all.db, nullptr);
  EXPECT_TRUE(geosite_match(*all.db, "ads", "ads.test"));
}

TEST(GeositeMrs, Failures) {
  const Bytes body = mrs_body({{"cn", {"a.cn", "b.cn"}}});
  // Every case must give a null database and exactly one event. A null error marks the case where
  // the end of the message is the decompressor's own wording, so only the loader's prefix is
  // looked for.
  const struct {
    const char* name;
    Bytes file;
    const char* error;
  } cases[] = {
      {"type 1", mrs_file(zstd_compress(body), 1), "geosite: mrs header type 1 is not 'domain' (expected 0)"},
      {"version", text_bytes("MRS!") + Bytes{2, 0, 0, 0, 0, 0},
       "geosite: mrs parse error: mrs: unsupported version 2 (expected 1)"},
      {"domain cut", mrs_file(zstd_compress(Bytes(body.begin(), body.end() - 2))),
       "geosite: mrs parse error: mrs: truncated domain at offset 20: need 4 bytes, have 0"},
      {"length cut", mrs_file(zstd_compress(Bytes(body.begin(), body.end() - 5))),
       "geosite: mrs parse error: mrs: truncated domain_len at offset 19: need 2 bytes, have 1"},
      {"bad name", mrs_file(zstd_compress(be(1, 4) + be(1, 2) + Bytes{0xFF} + be(0, 4))),
       "geosite: mrs parse error: mrs: invalid UTF-8 in category_name: invalid utf-8 sequence of 1 "
       "bytes from index 0"},
      {"not zstd", mrs_file(text_bytes("garbage!")), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Loaded l = load_bytes(c.file, nullptr);
    EXPECT_EQ(l.db, nullptr);
    ASSERT_EQ(l.events.size(), 1u);
    if (c.error != nullptr) {
      EXPECT_EQ(l.events[0], fmt::format(
                                 "ERROR vesk_rules::geosite: failed to load geosite DB: {} path=PATH",
                                 c.error));
    } else {
      EXPECT_NE(l.events[0].find("mrs: zstd decompression failed: "), std::string::npos);
    }
  }
}

// One "cn" list with a domain of each kind: type 2 covers a name and its subdomains, 3 the exact
// name, 1 is a regex, and an absent type means keyword. The rest must be passed over: a regex that
// does not compile, an empty value, the unknown type 9 and fields such as extra32 and stray. The
// attribute key " ADS " must end up as "ads", and the empty key adds no subset.
constexpr const char* kDat = R"(
entry {
  country_code: "CN"
  domain { type: 2 value: "Example.CN" attribute { key: " ADS " } attribute { key: "" } }
  domain { type: 3 value: "full.cn" extra32: 7 extra64: 9 }
  domain { value: "kw" }
  domain { type: 1 value: "^r[0-9]+\\.cn$" }
  domain { type: 1 value: "(" }
  domain { type: 2 value: "" }
  domain { type: 9 value: "ignored.cn" }
  stray: 5
}
entry { country_code: "other" domain { type: 3 value: "other.test" } }
note: "skipped"
)";

TEST(GeositeDat, TypesAttributesAndSkips) {
  const std::unordered_set<std::string> wanted{"cn"};
  const Loaded l = load_bytes(encode("fixture.SiteFile", kDat), &wanted);
  ASSERT_NE(l.db, nullptr);
  // The type 9 domain is dropped without a warning; only the empty value and the broken regex are
  // reported, each as a count.
  EXPECT_EQ(l.events, (std::vector<std::string>{
                          "WARN vesk_rules::geosite_dat: geosite.dat: skipped 1 empty-value entries",
                          "WARN vesk_rules::geosite_dat: geosite.dat: skipped 1 invalid regex patterns"}));
  const GeositeDb& db = *l.db;
  // A host can match through any kind of entry: "xkwx.test" holds the keyword "kw" and "r12.cn"
  // fits the regex. "x.full.cn" fails because type 3 is exact, and "full.cn" is not in "cn@ads"
  // because only the Example.CN entry carries the attribute.
  const struct {
    const char* category;
    const char* host;
    bool want;
  } cases[] = {
      {"cn", "example.cn", true},  {"cn", "a.b.example.cn", true}, {"cn", "full.cn", true},
      {"cn", "x.full.cn", false},  {"cn", "xkwx.test", true},      {"cn", "r12.cn", true},
      {"cn", "ignored.cn", false}, {"cn@ads", "a.example.cn", true}, {"cn@ads", "full.cn", false},
      {"other", "other.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.category, c.host));
    EXPECT_EQ(geosite_match(db, c.category, c.host), c.want);
  }
  EXPECT_EQ(db.counts.at("cn"), 4u);  // subdomains, full, keyword, regex
  EXPECT_EQ(db.counts.at("cn@ads"), 1u);
  EXPECT_FALSE(db.domains.contains("other"));
}

// Each category, an attribute's included, has a regex budget of its own:
// what does not fit is skipped and counted in a warning that names it.
TEST(GeositeDat, EachCategoryHasItsOwnRegexBudget) {
  // fit is the number of copies of this pattern that one budget holds. The text below doubles the
  // backslash because protoc's text format unescapes it once more, which leaves the same pattern
  // as here.
  constexpr std::string_view kPattern = "^ad[0-9]+\\.";
  const std::size_t fit = test::regex_list_fit(kPattern);
  std::string text = R"(entry { country_code: "other" domain { type: 1 value: "^ad[0-9]+\\." } } entry { country_code: "cn" )";
  // Two copies more than fit, each tagged "ads", go into both "cn" and "cn@ads", so each skips
  // exactly two. Were the budget shared, the second category would have less room and its count
  // would fall below fit.
  for (std::size_t i = 0; i < fit + 2; ++i) text += R"(domain { type: 1 value: "^ad[0-9]+\\." attribute { key: "ads" } } )";
  text += "}";
  const Loaded l = load_bytes(encode("fixture.SiteFile", text), nullptr);
  ASSERT_NE(l.db, nullptr);
  const auto skipped = [](std::string_view category) {
    return fmt::format("WARN vesk_rules::geosite_dat: geosite.dat: skipped 2 regex patterns: geosite category '{}': the "
                       "regular expressions exceed their memory budget of {} bytes",
                       category, kRegexListMaxMem);
  };
  EXPECT_EQ(l.events, (std::vector<std::string>{skipped("cn"), skipped("cn@ads")}));
  EXPECT_EQ(l.db->counts.at("cn"), fit);
  EXPECT_EQ(l.db->counts.at("cn@ads"), fit);
  EXPECT_EQ(l.db->counts.at("other"), 1u);
  EXPECT_TRUE(geosite_match(*l.db, "cn", "ad7.example"));
}

TEST(GeositeDat, UnknownFieldsAndOtherWireTypesAreSkipped) {
  // Protobuf joins repeated fields when encoded messages are concatenated, so these three files
  // read as one with three entries. The second entry is also named "cn", and its unusable domain
  // must leave "a.cn" from the first in place.
  const Bytes file = encode("fixture.SiteFile", R"(entry { country_code: "cn" domain { type: 3 value: "a.cn" } })") +
                     encode("fixture.OddFile", R"(entry { country_code: "cn" domain { type: "x" value: 5 } })") +
                     encode("fixture.OddCodeFile", R"(entry { country_code: 7 domain { type: 3 value: "b.cn" } })");
  const Loaded l = load_bytes(file, nullptr);
  ASSERT_NE(l.db, nullptr);
  // The odd domain has neither a varint type nor a text value: empty.
  EXPECT_EQ(l.events, std::vector<std::string>{
                          "WARN vesk_rules::geosite_dat: geosite.dat: skipped 1 empty-value entries"});
  EXPECT_TRUE(geosite_match(*l.db, "cn", "a.cn"));
  EXPECT_FALSE(geosite_match(*l.db, "cn", "b.cn"));  // its list had no code
}

TEST(GeositeDat, StructuralFaultsAbandonTheFile) {
  const Bytes good = encode("fixture.SiteFile", R"(entry { country_code: "cn" domain { type: 3 value: "a.cn" } })");
  // Each case breaks the wire format in one way: an outer length that runs past the last byte, a
  // varint longer than the ten bytes a 64-bit value can take, a group start (0x0B is field 1, wire
  // type 3), a length of 5 with one byte left, and a country code that is not UTF-8. All of them
  // give the same single error, which names neither the fault nor its offset.
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"cut", Bytes(good.begin(), good.end() - 1)},
      {"long varint", Bytes{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"wire type 3", Bytes{0x0B}},
      {"length past end", Bytes{0x0A, 0x05, 0x0A}},
      {"bad code text", Bytes{0x0A, 0x03, 0x0A, 0x01, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Loaded l = load_bytes(c.file, nullptr);
    EXPECT_EQ(l.db, nullptr);
    EXPECT_EQ(l.events, std::vector<std::string>{
                            "ERROR vesk_rules::geosite_dat: geosite file at PATH is neither a valid "
                            ".mrs nor a parseable V2Ray .dat path=PATH"});
  }
}

TEST(GeositeDat, EmptyResults) {
  const std::unordered_set<std::string> none{"nothing"};
  // Zero bytes are a valid protobuf message without fields, so an empty file loads as an empty
  // database and is no error. The same holds for a full file in which no category is wanted.
  for (const Bytes& file : {Bytes{}, encode("fixture.SiteFile", kDat)}) {
    const Loaded l = load_bytes(file, &none);
    ASSERT_NE(l.db, nullptr);
    EXPECT_TRUE(l.db->domains.empty());
    EXPECT_TRUE(l.db->counts.empty());
  }
}

}  // namespace
}  // namespace vesk::rules
