/*
 * Checks how country and ASN indexes are built from MMDB files: each maps a code or number from an
 * allowlist to a set of address ranges. Real databases come from a Perl script run for the needed
 * kind and record size, and are opened, indexed and probed with single addresses. One test
 * compares membership with what the mmdblookup tool prints. Hand-made search trees cover what such
 * a writer does not produce, and show where the walk has to stop with an error.
 */
#include "rules/geo_index_build.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/mmdb_bytes.hpp"
#include "support/temp_dir.hpp"

namespace vesk::rules {
namespace {

using common::IpAddr;

IpAddr ip(std::string_view s) { return *common::parse_ip_addr(s); }

// Databases written by the Perl writer once per test binary run.
class GeoDbs : public ::testing::Test {
 protected:
  static std::string write(const std::string& kind, int record_size) {
    const std::string out = (dir_->path() / (kind + "-" + std::to_string(record_size) + ".mmdb")).string();
    const std::string cmd = "perl " VESK_SOURCE_DIR "/tests/rules/data/write_geo_db.pl " + kind + " " + out + " " +
                            std::to_string(record_size);
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }
  static void SetUpTestSuite() { dir_ = new test::TempDir("vesk-geodb"); }
  static void TearDownTestSuite() { delete dir_; }
  static std::unique_ptr<common::MmdbFile> open(const std::string& path) {
    auto f = common::MmdbFile::open_mmap(path);
    EXPECT_TRUE(f) << f.error();
    return f ? std::move(*f) : nullptr;
  }
  static inline test::TempDir* dir_ = nullptr;
};

bool in(const CountryIndex& idx, std::string_view code, std::string_view addr) {
  const auto it = idx.find(code);
  return it != idx.end() && ip_set_contains(*it->second, ip(addr));
}

TEST(CountryCodeKey, FoldsAsciiAndCutsAtEight) {
  struct Case {
    std::string_view code;
    std::string_view text;
  };
  // Only the letters a to z change: the two bytes C3 A9 pass through while the x after them
  // becomes X.
  const Case cases[] = {{"cn", "CN"}, {"Cn", "CN"}, {"LONGCODE1", "LONGCODE"}, {"longcode2", "LONGCODE"},
                        {"", ""},     {"a1b", "A1B"}, {"\xC3\xA9x", "\xC3\xA9X"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(country_code_key_text(country_code_key(c.code)), c.text);
  }
  EXPECT_EQ(country_code_key("LONGCODE1"), country_code_key("longcode2"));
}

TEST_F(GeoDbs, CountryIndexAcrossRecordSizesAndLayouts) {
  const std::vector<std::string> allowlist{"CN", "DE", "FR", "LONGCODE1", "LONGCODE2", "US"};
  for (const std::string kind : {"country4", "country6"}) {
    for (int record_size : {24, 28, 32}) {
      SCOPED_TRACE(kind + "/" + std::to_string(record_size));
      auto db = open(write(kind, record_size));
      ASSERT_TRUE(db);
      auto idx = build_country_index(*db, allowlist);
      ASSERT_TRUE(idx) << idx.error();
      const bool v6 = kind == "country6";

      // Adjacent networks of one record merge; "cn" folds into CN.
      const IpSet& cn = *idx->at("CN");
      EXPECT_EQ(cn.v4_starts.size(), 3u);
      for (auto a : {"1.0.0.0", "1.0.1.255", "1.0.5.1", "5.0.0.7"}) EXPECT_TRUE(in(*idx, "CN", a)) << a;
      for (auto a : {"1.0.2.0", "3.0.0.1", "2.0.0.1"}) EXPECT_FALSE(in(*idx, "CN", a)) << a;
      EXPECT_TRUE(in(*idx, "US", "2.0.200.1"));
      // Codes equal in their first 8 letters share the first code's entry.
      EXPECT_TRUE(in(*idx, "LONGCODE", "6.0.0.1"));
      EXPECT_TRUE(in(*idx, "LONGCODE", "7.0.0.1"));
      // Referenced but absent from the database, or only in the other layout.
      EXPECT_FALSE(idx->contains("FR"));
      EXPECT_EQ(idx->contains("DE"), v6);
      // CN, US and the one LONGCODE entry make 3; DE comes only with country6. FR has no entry at
      // all, not an empty one.
      EXPECT_EQ(idx->size(), v6 ? 4u : 3u);
      if (v6) {
        EXPECT_TRUE(in(*idx, "CN", "2a01:1::1"));
        EXPECT_TRUE(in(*idx, "DE", "2a01:2:0:ffff::1"));
        // The IPv4 subtree also answers where the aliases link it.
        EXPECT_TRUE(in(*idx, "CN", "::ffff:1.0.0.1"));
        EXPECT_TRUE(in(*idx, "CN", "2002:100:1::1"));
        EXPECT_FALSE(in(*idx, "CN", "::ffff:3.0.0.1"));
      } else {
        EXPECT_TRUE(cn.v6_starts.empty());
      }
    }
  }
}

TEST_F(GeoDbs, AsnIndexTakesOnlyListedNumbers) {
  auto db = open(write("asn6", 28));
  ASSERT_TRUE(db);
  const std::vector<std::uint32_t> allowlist{13335, 15169, 64512};
  auto idx = build_asn_index(*db, allowlist);
  ASSERT_TRUE(idx) << idx.error();
  // 64512 is listed but gets no entry, as the database has no network for it.
  EXPECT_EQ(idx->size(), 2u);
  EXPECT_TRUE(ip_set_contains(*idx->at(13335), ip("1.0.0.200")));
  EXPECT_TRUE(ip_set_contains(*idx->at(15169), ip("8.8.8.8")));
  EXPECT_TRUE(ip_set_contains(*idx->at(15169), ip("2001:4860::8888")));
  EXPECT_FALSE(ip_set_contains(*idx->at(15169), ip("9.0.0.1")));
  EXPECT_FALSE(ip_set_contains(*idx->at(13335), ip("9.0.0.1")));
}

TEST_F(GeoDbs, AllowlistLimit) {
  auto db = open(write("country4", 24));
  ASSERT_TRUE(db);
  // The limit counts entries, not distinct codes: 65536 copies of XX are refused, and one fewer
  // passes.
  std::vector<std::string> codes(kMaxGeoAllowlist + 1, "XX");
  auto c = build_country_index(*db, codes);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "GeoIP allowlist has 65536 entries, exceeds 65535");
  codes.pop_back();
  EXPECT_TRUE(build_country_index(*db, codes));
  std::vector<std::uint32_t> numbers(kMaxGeoAllowlist + 1);
  auto a = build_asn_index(*db, numbers);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "ASN allowlist has 65536 entries, exceeds 65535");
}

// mmdblookup is the oracle: for both ends of every inserted network and for
// random addresses, membership in the index agrees with the country it
// prints.
TEST_F(GeoDbs, AgreesWithMmdblookup) {
  const std::string path = write("random6", 32);
  auto db = open(path);
  ASSERT_TRUE(db);
  const std::vector<std::string> allowlist{"BR", "CN", "DE", "FR", "GB", "JP", "US"};
  auto idx = build_country_index(*db, allowlist);
  ASSERT_TRUE(idx) << idx.error();

  std::vector<IpAddr> sample;
  std::ifstream list(path + ".txt");
  std::string net_text, code;
  while (list >> net_text >> code) {
    const auto net = common::parse_ip_net(net_text);
    ASSERT_TRUE(net) << net_text;
    sample.push_back(net->network());
    sample.push_back(net->last());
  }
  // Without this a missing or short list would let the test pass on random addresses alone.
  ASSERT_GE(sample.size(), 240u);
  std::mt19937_64 rng(42);
  for (int i = 0; i < 40; ++i) sample.push_back(IpAddr::v4(static_cast<std::uint32_t>(rng())));
  for (int i = 0; i < 40; ++i) {
    // Clears the top four bits and sets them to 2, so the addresses lie between 2000:: and
    // 2fff:ffff:ffff:ffff::; the lower 64 bits stay zero.
    const std::uint64_t hi = (rng() & 0x0fffffffffffffffull) | 0x2000000000000000ull;
    std::array<std::uint8_t, 16> b{};
    for (int k = 0; k < 8; ++k) b[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(hi >> (56 - 8 * k));
    sample.push_back(IpAddr::v6(b));
  }

  const std::string addrs = (dir_->path() / "addrs.txt").string();
  {
    // The scope closes the file, and so flushes it, before the shell reads it.
    std::ofstream out(addrs);
    for (const auto& a : sample) out << a.to_string() << "\n";
  }
  // Prints one line per address, the quoted code or - when no code is found. The answers carry no
  // address, so they match the sample by position alone.
  const std::string cmd = "while read a; do mmdblookup --file " + path +
                          " --ip \"$a\" country iso_code 2>/dev/null | grep -o '\"[A-Z]*\"' || echo -; done < " +
                          addrs;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
  ASSERT_EQ(::pclose(p), 0);

  std::istringstream answers(output);
  std::size_t checked = 0, with_country = 0;
  for (const auto& a : sample) {
    std::string answer;
    ASSERT_TRUE(std::getline(answers, answer)) << "oracle gave fewer answers than addresses";
    const std::string oracle = answer == "-" ? "" : answer.substr(1, answer.size() - 2);
    with_country += !oracle.empty();
    for (const auto& c : allowlist) {
      const auto it = idx->find(c);
      const bool member = it != idx->end() && ip_set_contains(*it->second, a);
      // Tested in both directions: the address must be in the set of the code printed and in no
      // other listed set; with no country, in none.
      ASSERT_EQ(member, oracle == c) << a.to_string() << " oracle '" << oracle << "' index " << c;
    }
    ++checked;
  }
  EXPECT_EQ(checked, sample.size());
  // Agreement on addresses without a country would prove little, so over a third must have one.
  EXPECT_GT(with_country, sample.size() / 3);
}

// Trees no writer makes: they must fail the walk, not hang or crash it.
TEST(MmdbWalk, CraftedTreesFail) {
  using Nodes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    const char* name;
    int ip_version;
    Nodes nodes;
    std::string error;
  };
  // 32 nodes whose two records both link the next node: 2^32 paths.
  Nodes shared;
  // Nodes 0 to 30; node 31 follows with data on both sides. A walk bound only by depth would take
  // each of the paths, so it is the visit count that ends it, here at 8 times 32.
  for (std::uint32_t i = 0; i + 1 < 32; ++i) shared.emplace_back(i + 1, i + 1);
  shared.emplace_back(test::mmdb_data_record(32), test::mmdb_data_record(32));
  // A chain of 33 nodes: the last one sits past the 32-bit depth.
  Nodes deep;
  // Adds nodes 0 to 32, and node 33 follows. Node 0 reads the first address bit, so node 31 reads
  // the last one and may not link to another node.
  for (std::uint32_t i = 0; i + 1 < 34; ++i) deep.emplace_back(i + 1, test::mmdb_empty_record(34));
  deep.emplace_back(test::mmdb_data_record(34), test::mmdb_empty_record(34));
  // In the third tree, of 2 nodes, 5 falls in the 16 bytes between the tree and the data, which
  // starts at 18. In the fourth, of 1 node, data starts at 17, and 5017 is offset 5000, past its
  // end.
  const Case cases[] = {
      {"shared children", 4, shared, "search tree needs more than 256 node visits for its 32 nodes"},
      {"deeper than the address", 4, deep, "node 31 links past the 32-bit address depth"},
      {"record between tree and data", 4, Nodes{{2, 5}, {3, 3}}, "node 0 points outside the data section"},
      {"record past the data", 6, Nodes{{1 + 16 + 5000, 1}}, "node 0 holds an invalid record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = common::MmdbFile::open_bytes(test::mmdb_bytes(c.ip_version, c.nodes));
    ASSERT_TRUE(db) << db.error();
    auto idx = build_country_index(**db, std::vector<std::string>{"CN"});
    ASSERT_FALSE(idx);
    EXPECT_EQ(idx.error(), "failed to iterate GeoIP networks: " + c.error);
  }
}

TEST(MmdbWalk, CraftedTreeWithinBudgetIndexes) {
  // Node 0: left half data, right half through node 1 whose left is data.
  auto db = common::MmdbFile::open_bytes(
      test::mmdb_bytes(4, {{test::mmdb_data_record(2), 1}, {test::mmdb_data_record(2), test::mmdb_empty_record(2)}}));
  ASSERT_TRUE(db) << db.error();
  auto idx = build_country_index(**db, std::vector<std::string>{"CN"});
  ASSERT_TRUE(idx) << idx.error();
  EXPECT_TRUE(ip_set_contains(*idx->at("CN"), ip("127.255.255.255")));
  EXPECT_TRUE(ip_set_contains(*idx->at("CN"), ip("191.0.0.1")));
  EXPECT_FALSE(ip_set_contains(*idx->at("CN"), ip("192.0.0.1")));
}

}  // namespace
}  // namespace vesk::rules
