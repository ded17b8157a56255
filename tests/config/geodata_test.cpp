/*
 * Exercises the path from the geodata section of a parsed YAML config to country, ASN and geosite
 * lookups. Table tests cover the settings, the scan of single rule lines, the gathering of rule
 * texts and the splitting of nameserver policy keys. The GeodataIndexes fixture then chains
 * parsing, settings and index building on databases written by a perl script, with the config
 * folder redirected before the build looks up default paths. The last test checks download paths
 * against a real home folder that contains a symlink. Environment variables and the log are
 * process-wide, so both are held in scoped objects.
 */
#include "config/geodata.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/nameserver_policy_key.hpp"
#include "raw_config_fixture.hpp"
#include "rules/geosite.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vesk::config {
namespace {

namespace fs = std::filesystem;

// The iterator range copies byte for byte, so non-UTF-8 input such as 0xFF reaches the code under
// test unchanged. A string literal passed here ends at its first NUL.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Runs the perl generator through the shell and returns the path of the new database, for example
// asn6.mmdb inside dir. The arguments are not quoted, so the source and temp paths must hold no
// spaces. EXPECT is used because ASSERT needs a void function; after a failed script the path
// still comes back and the caller's own open fails.
std::string write_db(const test::TempDir& dir, const std::string& kind) {
  const std::string out = (dir / (kind + ".mmdb")).string();
  const std::string cmd = "perl " VESK_SOURCE_DIR "/tests/rules/data/write_geo_db.pl " + kind + " " + out + " 24";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return out;
}

// A row with an error text is finished once that text matches, so its interval and urls go unread.
// Other rows compare the interval, the three URLs and the full list of warnings.
TEST(GeodataSettings, Table) {
  const GeodataUrls& d = default_geodata_urls();
  struct Case {
    const char* name;
    const char* yaml;
    std::string error;  // empty: builds
    std::uint32_t interval;
    std::vector<std::string> urls;  // mmdb, asn, geosite
    std::vector<std::string> warnings;
  };
  // Tail shared by the three unsupported-key warnings; each row puts the key's dotted name in
  // front.
  const std::string unsupported = "field is not supported in vesk and will be ignored (upstream: config); remove it to suppress this warning";
  // The bounds are shown from both sides: 0 is refused, 87600 passes silently, and 87601 becomes
  // 87600 with one warning. An unsupported key set to null counts as not given. The warnings come
  // in the order mode, loader, matcher even though that row's YAML starts with the matcher, so
  // their order does not follow the file. A url map that names one database leaves the other two
  // at their defaults.
  const Case cases[] = {
      {"no section", "mode: rule\n", "", 24, {d.mmdb, d.asn, d.geosite}, {}},
      {"interval 0", "geodata: {auto-update-interval: 0}\n",
       "geodata.auto-update-interval must be at least 1 hour (got 0)", 0, {}, {}},
      {"interval at the ceiling", "geodata: {auto-update-interval: 87600}\n", "", 87600,
       {d.mmdb, d.asn, d.geosite}, {}},
      {"interval clamped", "geodata: {auto-update-interval: 87601}\n", "", 87600, {d.mmdb, d.asn, d.geosite},
       {"geodata.auto-update-interval 87601h exceeds the 87600h ceiling; clamped"}},
      {"null unsupported keys", "geodata: {geodata-mode: null, geodata-loader: ~, geoip-matcher: null}\n", "", 24,
       {d.mmdb, d.asn, d.geosite}, {}},
      {"unsupported keys with values", "geodata: {geoip-matcher: x, geodata-mode: {a: 1}, geodata-loader: false}\n",
       "", 24, {d.mmdb, d.asn, d.geosite},
       {"geodata.geodata-mode: " + unsupported, "geodata.geodata-loader: " + unsupported,
        "geodata.geoip-matcher: " + unsupported}},
      {"url gives only asn", "geodata: {url: {asn: 'http://127.0.0.1:1/asn.mmdb'}}\n", "", 24,
       {d.mmdb, "http://127.0.0.1:1/asn.mmdb", d.geosite}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawConfig raw = parse_ok(c.yaml);
    // Created after parsing, so the captured events are those of build_geodata_config alone.
    test::LogCapture log("warn");
    auto g = build_geodata_config(raw.geodata);
    if (!c.error.empty()) {
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(g) << g.error().message;
    EXPECT_EQ(g->auto_update_interval_hours, c.interval);
    EXPECT_EQ((std::vector<std::string>{g->mmdb_url, g->asn_url, g->geosite_url}), c.urls);
    std::vector<std::string> expected;
    // Events carry their level and target, so a warning logged under another module would fail the
    // comparison.
    for (const auto& w : c.warnings) expected.push_back("WARN vesk_config::geodata: " + w);
    EXPECT_EQ(log.events(), expected);
  }
}

TEST(GeodataSettings, PathsAndSwitchAsWritten) {
  const RawConfig raw = parse_ok(
      "geodata: {mmdb-path: ./db/../Country.mmdb, asn-path: /x/asn.mmdb, auto-update: true}\n");
  auto g = build_geodata_config(raw.geodata);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->mmdb_path, fs::path("./db/../Country.mmdb"));
  EXPECT_EQ(g->asn_path, fs::path("/x/asn.mmdb"));
  EXPECT_FALSE(g->geosite_path);
  EXPECT_TRUE(g->auto_update);
}

TEST(GeodataScan, ReferencesOfOneLine) {
  struct Case {
    const char* line;
    bool geoip, asn, geosite;
  };
  // A keyword counts at the start of a line or after a comma or bracket, and needs a comma after
  // it, with blanks allowed around it. That is why MYGEOIP and geoip.example do not match while
  // DOMAIN,GEOIP,CN does. The ASN scan asks for digits but no range: 4294967296 is one above the
  // 32-bit maximum and still counts, abc does not. A line whose first visible character is #
  // references nothing.
  const Case cases[] = {
      {"GEOIP,CN,DIRECT", true, false, false},
      {"  src-geoip , cn ,DIRECT", true, false, false},
      {"AND,((GEOIP,US),(IP-ASN,13335)),x", true, true, false},
      {"# GEOIP,CN,DIRECT", false, false, false},
      {"   #GEOSITE,cn", false, false, false},
      {"", false, false, false},
      {"MYGEOIP,CN,x", false, false, false},
      {"DOMAIN,geoip.example,x", false, false, false},
      {"SRC-IP-ASN,4294967296,x", false, true, false},
      {"IP-ASN,abc,x", false, false, false},
      {"GEOSITE,google@cn,PROXY", false, false, true},
      {"DOMAIN-SUFFIX,geosite.example,x", false, false, false},
      {"ip-asn,13335,x", false, true, false},
      // Case-blind matching folds the long s into 's'.
      {"GEO\u017fITE,cn,x", false, false, true},
      {"AND,((DOMAIN,a),(GEO\u017fITE,cn)),x", false, false, true},
      // Keywords across, before and after eight-byte boundaries.
      {"DOMAIN,GEOIP,CN", true, false, false},
      {"GEOIP,C", true, false, false},
      {"AND,((DST-PORT,80),(IP-ASN,1))", false, true, false},
      {"OR,((NETWORK,udp),(geoip,cn)),x", true, false, false},
      {"AND,((GEOSITE,x),(GEOIP,CN)),y", true, false, true},
      {"DOMAIN-SUFFIX,ads1.block1.test,REJECT", false, false, false},
  };
  // The three scans run on each line, so a row also shows which keywords must not be found.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(rule_references_geoip(c.line), c.geoip);
    EXPECT_EQ(rule_references_asn(c.line), c.asn);
    EXPECT_EQ(rule_references_geosite(c.line), c.geosite);
  }
}

// The expected order is rules, sub-rules in file order (b before a), inline payloads, then
// downloaded texts. A comment line from rules is kept, while blank and comment lines in a
// downloaded text are dropped.
TEST(GeodataScan, CollectRuleTextsInOrder) {
  const RawConfig raw = parse_ok(R"(
rules: ['GEOIP,CN,DIRECT', "# x"]
sub-rules: {b: ['IP-ASN,1,DIRECT'], a: ['GEOSITE,cn,DIRECT']}
rule-providers:
  inline: {type: inline, behavior: classical, payload: ['GEOIP,JP']}
  text: {type: http, behavior: classical, url: 'http://127.0.0.1:1/t'}
  zst: {type: http, behavior: classical, url: 'http://127.0.0.1:1/z'}
  mrs: {type: http, behavior: classical, url: 'http://127.0.0.1:1/m'}
)");
  // Four payloads, of which one gives lines. The zst and mrs ones are skipped although they
  // contain a readable GEOIP rule, and the one named unknown has no matching entry under
  // rule-providers.
  RuleProviderPayloads payloads;
  // The literal is split after \xff because the following a is a hex digit and would be read as
  // part of the escape. The invalid byte comes back as the three-byte replacement character
  // U+FFFD, and the carriage return and indentation are trimmed.
  payloads.insert_or_assign("text", bytes_of("payload:\r\n  - GEOIP,DE\n\n# GEOIP,FR\n  - DOMAIN,\xff" "a.example\n"));
  payloads.insert_or_assign("zst", bytes_of("\x28\xB5\x2F\xFD GEOIP,US"));
  payloads.insert_or_assign("mrs", bytes_of("MRS! GEOIP,US"));
  payloads.insert_or_assign("unknown", bytes_of("GEOIP,GB"));
  const std::vector<std::string_view> expected{
      "GEOIP,CN,DIRECT", "# x", "IP-ASN,1,DIRECT", "GEOSITE,cn,DIRECT", "GEOIP,JP",
      "payload:", "- GEOIP,DE", "- DOMAIN,\xEF\xBF\xBD" "a.example"};
  // Views stay valid when the result moves.
  RuleTexts texts = collect_rule_texts(raw, payloads);
  // A short std::string keeps its characters inside the object, so moving it changes their
  // address. Views into such strings would dangle after this move, and the comparison below would
  // show it.
  const RuleTexts moved = std::move(texts);
  EXPECT_EQ(moved.lines, expected);
}

TEST(NameserverPolicyKey, Expansion) {
  struct Case {
    const char* key;
    std::vector<std::string> patterns;
  };
  // A geosite or rule-set prefix applies to the whole comma list, so geosite:cn,a.com turns a.com
  // into geosite:a.com. The prefix is lowercased while the names keep their case. Empty items
  // vanish, and the no-break space (C2 A0 in UTF-8) counts as blank, so a key can expand to
  // nothing.
  const Case cases[] = {
      {"geosite:cn, private", {"geosite:cn", "geosite:private"}},
      {"GeoSite:CN", {"geosite:CN"}},
      {"a.com, +.b.com", {"a.com", "+.b.com"}},
      {"geosite:cn,a.com", {"geosite:cn", "geosite:a.com"}},
      {"RULE-SET:MyList, ,x", {"rule-set:MyList", "rule-set:x"}},
      {" \xC2\xA0", {}},
      {",", {}},
      {"geosite:", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(parse_nameserver_policy_key(c.key), c.patterns);
  }
}

TEST(NameserverPolicyKey, UsesGeosite) {
  // The answer is yes even with dns disabled, and the prefix is found despite a leading blank and
  // mixed case.
  EXPECT_TRUE(nameserver_policy_uses_geosite(
      parse_ok("dns: {enable: false, nameserver-policy: {'a.com': 1.1.1.1, ' GeoSite:cn': 1.1.1.1}}\n")));
  // geosite.b has no colon and is a plain domain, so it is no reference.
  EXPECT_FALSE(nameserver_policy_uses_geosite(
      parse_ok("dns: {nameserver-policy: {'a.com,geosite.b': 1.1.1.1, 'rule-set:x': 1.1.1.1}}\n")));
  // A GEOSITE rule is not counted here; this function looks at policy keys.
  EXPECT_FALSE(nameserver_policy_uses_geosite(parse_ok("rules: ['GEOSITE,cn,DIRECT']\n")));
}

class GeodataIndexes : public ::testing::Test {
 protected:
  // googletest makes a new fixture for each test, so each one starts with its own empty folder. A
  // test that sets no path therefore gets a missing database unless it writes one.
  void SetUp() override {
    // Default database and geosite paths point into an empty folder.
    env_.emplace("XDG_CONFIG_HOME", dir_.path().string());
  }
  // Takes the YAML through parsing, settings and index building. The raw config and the settings
  // are locals that die on return, so the indexes handed back must own what they hold.
  ConfigResult<rules::GeodataIndexes> build(const std::string& yaml, bool test_mode = false,
                                            const RuleProviderPayloads& payloads = {}) {
    const RawConfig raw = parse_ok(yaml);
    auto g = build_geodata_config(raw.geodata);
    EXPECT_TRUE(g);
    return build_geodata_indexes(raw, *g, payloads, test_mode);
  }
  // Declared before env_, so it is destroyed after it: the folder outlives the variable that
  // points to it.
  test::TempDir dir_{"vesk-geodata"};
  std::optional<test::ScopedEnv> env_;
};

// The configured path does not exist, so success shows that no open was tried. The empty log at
// info level shows that loading was not even announced.
TEST_F(GeodataIndexes, NothingReferencedOpensNothing) {
  test::LogCapture log("info");
  auto r = build("rules: ['# GEOIP,CN,DIRECT', 'DOMAIN,geoip.example,DIRECT', 'MATCH,DIRECT']\n"
                 "geodata: {mmdb-path: /nonexistent/a.mmdb}\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->country);
  EXPECT_FALSE(r->asn);
  EXPECT_FALSE(r->geosite);
  EXPECT_TRUE(log.events().empty());
}

TEST_F(GeodataIndexes, MissingCountryDatabase) {
  const std::string path = (dir_.path() / "vesk" / "Country.mmdb").string();
  // The error quotes the first rule that needs the database, with its outer blanks trimmed. The
  // DOMAIN rule before it and the second GEOIP rule are not mentioned.
  auto r = build("rules: ['DOMAIN,a.example,DIRECT', '  GEOIP,cn,DIRECT  ', 'GEOIP,US,DIRECT']\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Failed to load GeoIP database at " + path +
                "\n  required by rule: GEOIP,cn,DIRECT\n  underlying error: Error opening the specified MaxMind DB "
                "file: No such file or directory (os error 2)");
  // In a configuration test the index is there and empty.
  auto t = build("rules: ['GEOIP,cn,DIRECT', 'IP-ASN,1,DIRECT']\n", /*test_mode=*/true);
  ASSERT_TRUE(t) << t.error().message;
  // Test mode tells an empty index from an absent one: absent means not referenced, empty means
  // referenced but not loaded.
  ASSERT_TRUE(t->country && t->asn);
  EXPECT_TRUE(t->country->empty());
  EXPECT_TRUE(t->asn->empty());
}

// cn, CN and Cn fold into the one key CN. US sits in a comment, DE in a payload that is not read
// as text, and FR is referenced but gets no key. Longcode1 has nine characters and appears as the
// eight-character key LONGCODE.
TEST_F(GeodataIndexes, OnlyReferencedCountriesAreIndexed) {
  const std::string db = write_db(dir_, "country6");
  RuleProviderPayloads payloads;
  payloads.insert_or_assign("bin", bytes_of("MRS!\nGEOIP,DE"));
  payloads.insert_or_assign("txt", bytes_of("payload:\n  - SRC-GEOIP,Longcode1\n"));
  test::LogCapture log("info");
  auto r = build("rules: ['GEOIP,cn,A', 'GEOIP,CN,B', 'AND,((GEOIP,Cn)),C', '#GEOIP,US,D', 'GEOIP,FR,E']\n"
                 "rule-providers: {bin: {type: http, behavior: classical, url: 'http://127.0.0.1:1/'},\n"
                 "                 txt: {type: http, behavior: classical, url: 'http://127.0.0.1:1/'}}\n"
                 "geodata: {mmdb-path: '" + db + "'}\n",
                 false, payloads);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->country);
  EXPECT_FALSE(r->asn);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *r->country) keys.push_back(k);
  // Sorted so that the test does not depend on the iteration order of the index.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"CN", "LONGCODE"}));
  EXPECT_TRUE(log.contains("Loaded GeoIP database from " + db + " (mmap)"));
}

TEST_F(GeodataIndexes, AsnNumbersThatDoNotReadAreNoReference) {
  const std::string db = write_db(dir_, "asn6");
  // 4294967296 does not fit 32 bits and adds no key, so the index holds 15169 alone.
  auto r = build("rules: ['IP-ASN,4294967296,A', 'SRC-IP-ASN,15169,B']\ngeodata: {asn-path: '" + db + "'}\n");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->asn);
  EXPECT_EQ(r->asn->size(), 1u);
  EXPECT_TRUE(r->asn->contains(15169));
  // The database is still opened for a number that does not read.
  auto missing = build("rules: ['IP-ASN,4294967296,A']\n");
  // The default path points into the empty folder, so this error proves that the open was
  // attempted.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("Failed to load GeoLite2-ASN database at "));
}

TEST_F(GeodataIndexes, GeositeWithoutDatabaseIsAbsent) {
  test::LogCapture log("info");
  // Two categories are counted: google@ads and the policy's google fall together once the
  // attribute is cut, and CN is the second. The key with just an attribute after the prefix adds
  // none. Unlike a missing country database, a missing geosite file is no error and leaves the
  // index unset.
  auto r = build("rules: ['GEOSITE,google@ads,PROXY']\n"
                 "dns: {nameserver-policy: {'geosite:CN, google': 1.1.1.1, 'geosite: @x': 1.1.1.1}}\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->geosite);
  EXPECT_TRUE(log.contains("Loading geosite database for 2 referenced categories"));
  EXPECT_FALSE(log.contains("Loaded geosite database"));
}

// There are no rules here, so the single counted category comes from the policy key.
TEST_F(GeodataIndexes, PolicyKeyAloneLoadsGeosite) {
  const fs::path geosite = dir_.path() / "geosite.dat";
  // The stream is a temporary that closes at the end of this statement, so the file exists before
  // build opens it.
  std::ofstream(geosite, std::ios::binary).write("", 0);  // an empty list: no categories
  test::LogCapture log("info");
  auto r = build("dns: {nameserver-policy: {'geosite:cn': 1.1.1.1}}\ngeodata: {geosite-path: '" + geosite.string() +
                 "'}\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(log.contains("Loading geosite database for 1 referenced categories"));
}

// A path must stay below home both as written and after symlinks are resolved, and the two
// failures have different messages.
TEST(GeodataDownloadPath, StaysInsideHome) {
  test::TempDir home("vesk-home");
  test::TempDir outside("vesk-outside");
  fs::create_directory(home / "db");
  // A path through this link looks as if it were inside home, but its target is a separate folder.
  // It drives the symlink row.
  fs::create_directory_symlink(outside.path(), home / "link");
  const fs::path def = home / "Country.mmdb";
  struct Case {
    const char* name;
    std::optional<fs::path> configured;
    std::optional<std::string> skip;
    std::string error;  // empty: allowed
    bool warns;
  };
  // Begins with the quote that closes the path, so each row appends it directly to the quoted path
  // text.
  const std::string esc = "' escapes the home directory '" + home.path().string() + "'";
  const Case cases[] = {
      {"default", std::nullopt, std::nullopt, "", false},
      {"inside", home / "db" / "c.mmdb", std::nullopt, "", false},
      {"dot-dot out", home / "db" / ".." / ".." / "c.mmdb", std::nullopt,
       "geodata path '" + (home / "db" / ".." / ".." / "c.mmdb").string() + esc, false},
      {"system copy", fs::path("/usr/share/GeoIP/c.mmdb"), std::nullopt,
       "geodata path '/usr/share/GeoIP/c.mmdb" + esc, false},
      {"through a symlink", home / "link" / "c.mmdb", std::nullopt,
       "geodata path '" + (home / "link" / "c.mmdb").string() + esc + " via a symlink", false},
      {"check off", fs::path("/usr/share/GeoIP/c.mmdb"), "True", "", true},
      {"not an accepted value", fs::path("/usr/share/GeoIP/c.mmdb"), "yes",
       "geodata path '/usr/share/GeoIP/c.mmdb" + esc, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so the switch value of one row is scoped to it. True turns the
    // check off; yes is not accepted and the check still applies.
    test::ScopedEnv env("SKIP_SAFE_PATH_CHECK", c.skip);
    test::LogCapture log("warn");
    auto p = geodata_download_path(c.configured, def, home.path());
    if (!c.error.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message, c.error);
    } else {
      ASSERT_TRUE(p) << p.error().message;
      // An allowed path is returned as configured, and the default is used when nothing is
      // configured.
      EXPECT_EQ(*p, c.configured.value_or(def));
    }
    // Checked in both directions: skipping the check must warn, and the other rows must not.
    EXPECT_EQ(log.contains("SKIP_SAFE_PATH_CHECK is set: allowing geodata path"), c.warns);
  }
}

}  // namespace
}  // namespace vesk::config
