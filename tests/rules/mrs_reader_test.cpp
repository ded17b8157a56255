/*
 * Feeds rule-set payloads to the reader and compares either the matcher that comes back or the
 * text of the error. Two layouts are covered. The `own` layout is assembled here: strings() or raw
 * bytes give a body, zstd_compress packs it, and own() puts an uncompressed header in front. The
 * `lumbra` layout is written by a Python script and compressed whole, header included, so the
 * reader is handed a bare zstd stream. Both go through load(), which error_of() reduces to one
 * string for the error tables. Two further tests call zstd_decompress_all directly.
 */
#include "rules/mrs_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rules/zstd_reader.hpp"
#include "support/byte_files.hpp"
#include "support/log_capture.hpp"
#include "support/metadata_fixtures.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace vesk::rules {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::read_file_bytes;
using test::write_file_bytes;
using test::zstd_compress;
using test::operator+;
using test::text_bytes;
using test::host_metadata;
using test::ip_metadata;
using common::Metadata;

// It has static storage duration, so it outlives every matcher that load() builds with it.
const GeodataIndexes kNoIndexes{};

// High byte first: 10 becomes 00 0A. Only the low 16 bits survive, so an entry must not exceed
// 65535 bytes or its prefix would no longer agree with its text.
Bytes u16(std::size_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }

// A body of length-prefixed string entries.
Bytes strings(std::initializer_list<std::string_view> entries) {
  Bytes out;
  // The prefix counts bytes, not characters: "a.com" becomes 00 05 followed by its 5 bytes.
  for (auto e : entries) out = out + u16(e.size()) + text_bytes(e);
  return out;
}

// The header is 10 bytes long: 4 of magic, then the version, the type and 4 more, which are the 6
// bytes the reader wants at offset 4. The type tags used below are 0 for Domain, 1 for IpCidr and
// 2 for Classical.
Bytes own(std::uint8_t type, const Bytes& compressed_body, std::uint8_t version = 1) {
  return text_bytes("MRS!") + Bytes{version, type, 0, 0, 0, 7} + compressed_body;
}

// Strict is the default, so an entry the rule-set refuses fails the load; only
// StrictAndLenientFeeding passes false.
std::expected<RuleSetMatcherPtr, std::string> load(const Bytes& b, RuleSetBehavior behavior,
                                                   bool strict = true) {
  return read_mrs_rule_set(b, behavior, kNoIndexes, strict);
}

// Success becomes "ok", which lets one table hold both accepted and rejected payloads and compare
// them in the same way.
std::string error_of(const Bytes& b, RuleSetBehavior behavior) {
  auto r = load(b, behavior);
  return r ? "ok" : r.error();
}

TEST(MrsDetect, MagicBytes) {
  EXPECT_TRUE(is_mrs_payload(text_bytes("MRS!")));
  // These 4 bytes are the magic number that opens a zstd frame. They are all that marks a lumbra
  // payload from outside, because its own magic lies within the compressed data.
  EXPECT_TRUE(is_mrs_payload(Bytes{0x28, 0xB5, 0x2F, 0xFD, 0}));
  // A correct but incomplete magic does not count: all 4 bytes must be there.
  EXPECT_FALSE(is_mrs_payload(text_bytes("MRS")));
  EXPECT_FALSE(is_mrs_payload(text_bytes("payload:\n")));
}

TEST(MrsOwn, HeaderErrors) {
  // The body is valid, so a row built with own() can fail only on the header field it changes.
  const Bytes body = zstd_compress(strings({"a.com"}));
  const struct {
    const char* name;
    Bytes file;
    RuleSetBehavior behavior;
    // A file too short to hold the magic and one with other leading bytes share the same text. Tag
    // 3 is the first value past the three known tags. Both mismatch rows have a well-formed header
    // and fail only because the caller asked for another behavior.
    const char* error;
  } cases[] = {
      {"3 bytes", text_bytes("MRS"), RuleSetBehavior::Domain,
       "mrs: wrong format (not an mrs file — first 4 bytes are not 'MRS!')"},
      {"text", text_bytes("DOMAIN,a.com"), RuleSetBehavior::Domain,
       "mrs: wrong format (not an mrs file — first 4 bytes are not 'MRS!')"},
      {"short header", text_bytes("MRS!") + Bytes{1, 0}, RuleSetBehavior::Domain,
       "mrs: truncated header at offset 4: need 6 bytes, have 2"},
      {"version", own(0, body, 2), RuleSetBehavior::Domain, "mrs: unsupported version 2 (expected 1)"},
      {"type tag", own(3, body), RuleSetBehavior::Domain, "mrs: unsupported type tag 3"},
      {"mismatch", own(1, body), RuleSetBehavior::Domain,
       "mrs: behavior mismatch: config says Domain, file says IPCIDR"},
      {"mismatch classical", own(0, body), RuleSetBehavior::Classical,
       "mrs: behavior mismatch: config says Classical, file says Domain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.file, c.behavior), c.error);
  }
}

TEST(MrsOwn, DomainEntries) {
  // Four entry forms: "+." takes the domain itself and any depth below it, a leading "." takes
  // only what is below, "*." takes one label in its place, and a bare name is exact.
  const Bytes file = own(0, zstd_compress(strings({"+.example.com", ".example.net", "*.example.io", "a.org"})));
  const auto set = load(file, RuleSetBehavior::Domain);
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ((*set)->rule_count(), 4u);
  for (const char* h : {"example.com", "x.y.example.com", "a.example.net", "a.example.io", "a.org"})
    EXPECT_TRUE((*set)->matches(host_metadata(h))) << h;
  // One negative for each form except "+.": the bare parent of "." and of "*.", and a subdomain of
  // the exact name.
  for (const char* h : {"example.net", "example.io", "b.a.org"})
    EXPECT_FALSE((*set)->matches(host_metadata(h))) << h;
}

TEST(MrsOwn, BodyCutsAndBadText) {
  // "a.com" is 2 + 5 bytes of decoded body.
  const struct {
    const char* name;
    Bytes body;
    // Offsets count decoded bytes, without the file header. The first entry takes 7 bytes. A lone
    // length byte after it gives offset 8, the position after that byte, and "have 1". In the next
    // row the text starts at 7 + 2 = 9, and the error reports 0 although 3 of its 10 bytes are
    // present. In the UTF-8 row, C3 opens a two-byte sequence that 28 cannot continue.
    const char* error;
  } cases[] = {
      {"ends after an entry", strings({"a.com"}), "ok"},
      {"empty body", {}, "ok"},
      {"length cut after one byte", strings({"a.com"}) + Bytes{0},
       "mrs: truncated string length at offset 8: need 2 bytes, have 1"},
      {"entry cut", strings({"a.com"}) + u16(10) + text_bytes("abc"),
       "mrs: truncated string entry at offset 9: need 10 bytes, have 0"},
      {"bad UTF-8", u16(2) + Bytes{0xC3, 0x28},
       "mrs: invalid UTF-8 in string entry: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty body is sent as no compressed bytes at all, not as a compressed empty frame. The
    // file is then just its header and must load as a set without entries.
    EXPECT_EQ(error_of(own(0, c.body.empty() ? Bytes{} : zstd_compress(c.body)), RuleSetBehavior::Domain),
              c.error);
  }
}

TEST(MrsOwn, CompressedStreamFaults) {
  const Bytes good = zstd_compress(strings({"a.com", "b.com"}));
  Bytes corrupt = good;
  // One flip lands inside the frame and the other on its last byte. Which of the decoder's checks
  // trips first depends on the library, so only the prefix of the message is compared.
  corrupt[corrupt.size() / 2] ^= 0xFF;
  corrupt[corrupt.size() - 1] ^= 0xFF;  // the checksum, at least
  // Without its last 3 bytes the frame is well formed as far as it goes but never finishes. That
  // case has a fixed text, unlike the corrupt one.
  const Bytes cut(good.begin(), good.end() - 3);
  EXPECT_TRUE(error_of(own(0, corrupt), RuleSetBehavior::Domain)
                  .starts_with("mrs: zstd decompression failed: "));
  EXPECT_EQ(error_of(own(0, cut), RuleSetBehavior::Domain),
            "mrs: zstd decompression failed: unexpected end of compressed data");
  EXPECT_TRUE(error_of(own(0, text_bytes("not zstd at all")), RuleSetBehavior::Domain)
                  .starts_with("mrs: zstd decompression failed: "));

  // Two frames decode as one stream.
  const auto set = load(own(0, good + zstd_compress(strings({"c.com"}))), RuleSetBehavior::Domain);
  ASSERT_TRUE(set.has_value()) << set.error();
  // 2 entries from the first frame and 1 from the second: reading does not stop at the end of the
  // first frame.
  EXPECT_EQ((*set)->rule_count(), 3u);
  EXPECT_TRUE((*set)->matches(host_metadata("c.com")));
}

// A body that does not decode to its end is read as far as it decodes: a
// bad entry before the damage is the error, as it is where the reader
// meets it first.
TEST(MrsOwn, EntryFaultBeforeDamagedDataIsTheError) {
  // The invalid entry comes first, so the reader can meet it long before it reaches the end of the
  // stream.
  Bytes body = u16(2) + Bytes{0xC3, 0x28};
  // Past one block of the compressed stream, so that its start decodes on
  // its own.
  for (int i = 0; i < 30000; ++i) {
    const Bytes entry = strings({"n" + std::to_string(i) + ".com"});
    // The entries add up to about 349,000 decoded bytes. A zstd block holds at most 128 KiB, so
    // the stream has at least three blocks, and cutting its tail leaves the first one intact.
    body.insert(body.end(), entry.begin(), entry.end());
  }
  const Bytes whole = zstd_compress(body);
  const std::string bad_entry =
      "mrs: invalid UTF-8 in string entry: invalid utf-8 sequence of 1 bytes from index 0";
  EXPECT_EQ(error_of(own(0, whole), RuleSetBehavior::Domain), bad_entry);
  const Bytes cut(whole.begin(), whole.end() - 3);
  // The same cut of 3 bytes gives "unexpected end of compressed data" in CompressedStreamFaults,
  // where the entries are good. Here the entry error must win over it.
  EXPECT_EQ(error_of(own(0, cut), RuleSetBehavior::Domain), bad_entry);
}

TEST(MrsOwn, IpEntries) {
  // An entry is a tag giving the address length in bytes, the address, then the prefix length: 6
  // bytes for IPv4 and 18 for IPv6.
  const Bytes v4 = Bytes{4, 10, 0, 0, 0, 8};
  const Bytes v6 = Bytes{16, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32};
  const struct {
    const char* name;
    Bytes body;
    // 33 and 129 are the first prefix lengths past the limits of 32 and 128. In the cut rows the
    // first entry fills offsets 0 to 5 and the second tag is at 6, so the address starts at 7 and
    // the prefix at 7 + 4 = 11.
    const char* error;
  } cases[] = {
      {"good", v4 + v6, "ok"},
      {"tag 6", v4 + Bytes{6, 1, 2, 3, 4, 5, 6, 8}, "mrs: invalid behavior 6"},
      {"v4 prefix 33", Bytes{4, 10, 0, 0, 0, 33}, "mrs: invalid length for ipv4 prefix: 33"},
      {"v6 prefix 129", Bytes(v6.begin(), v6.end() - 1) + Bytes{129},
       "mrs: invalid length for ipv6 prefix: 129"},
      {"address cut", v4 + Bytes{4, 10, 0}, "mrs: truncated ipv4 address at offset 7: need 4 bytes, have 0"},
      {"prefix cut", v4 + Bytes{4, 10, 0, 0, 0}, "mrs: truncated ipv4 prefix at offset 11: need 1 bytes, have 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(own(1, zstd_compress(c.body)), RuleSetBehavior::IpCidr), c.error);
  }
  const auto set = load(own(1, zstd_compress(v4 + v6 + Bytes{4, 10, 1, 0, 0, 16})), RuleSetBehavior::IpCidr);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ((*set)->rule_count(), 3u);
  EXPECT_TRUE((*set)->matches(ip_metadata("10.9.9.9")));
  EXPECT_TRUE((*set)->matches(ip_metadata("2001:db8::1")));
  EXPECT_FALSE((*set)->matches(ip_metadata("11.0.0.1")));
}

// Strict remembers the first bad entry but still reads the rest of the
// file for format errors; lenient logs and skips.
TEST(MrsOwn, StrictAndLenientFeeding) {
  // The refused entry sits between two good ones, so the lenient count shows that reading goes on
  // after it.
  const Bytes good_rest = strings({"DOMAIN,a.com", "MATCH", "DOMAIN,b.com"});
  const Bytes file = own(2, zstd_compress(good_rest));
  EXPECT_EQ(error_of(file, RuleSetBehavior::Classical),
            "'MATCH': MATCH is not allowed in a classical rule-set");
  // A later format error wins over the remembered entry error.
  EXPECT_EQ(error_of(own(2, zstd_compress(good_rest + Bytes{0})), RuleSetBehavior::Classical),
            "mrs: truncated string length at offset 36: need 2 bytes, have 1");

  // Capturing starts after the strict loads, so the events compared below come from the lenient
  // load alone.
  test::LogCapture log;
  const auto set = load(file, RuleSetBehavior::Classical, /*strict=*/false);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ((*set)->rule_count(), 2u);
  EXPECT_EQ(log.events(), std::vector<std::string>{
                              "WARN vesk_rules::rule_set: rule-set (classical): skipping 'MATCH': "
                              "'MATCH': MATCH is not allowed in a classical rule-set"});
}

TEST(ZstdDecompressAll, CapIsCountedNotDeclared) {
  const Bytes raw(1000, 'x');
  const Bytes z = zstd_compress(raw);
  // The cap is inclusive: 1000 bytes pass a cap of 1000, and a cap of 999 fails with OverCap
  // instead of returning a shortened result.
  EXPECT_TRUE(std::ranges::equal(zstd_decompress_all(z, 1000).value(), raw));
  const auto over = zstd_decompress_all(z, 999);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, DecompressAllError::OverCap);
}

// A body of several steps: each step shows everything decoded so far, and
// a frame cut anywhere in it is an error, not a shorter body.
TEST(ZstdDecompressAll, ProgressSeesEachStepAndCutsFail) {
  // 2,621,563 bytes. With steps of at most 1 MiB, two steps reach only 2,097,152, so at least
  // three are needed, which is what the ASSERT_GE below relies on.
  Bytes raw(5 * (1 << 19) + 123);
  // The value depends on the position, so a step that showed bytes at the wrong place would fail
  // the comparison with `raw`.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  const Bytes z = zstd_compress(raw);
  std::vector<std::size_t> steps;
  // The callback gets the whole decoded prefix each time, not just the new part. That is why the
  // recorded sizes grow and the loop below subtracts neighbours to get the size of a step.
  const auto whole = zstd_decompress_all(z, raw.size(), [&](std::span<const std::uint8_t> so_far) {
    EXPECT_TRUE(std::equal(so_far.begin(), so_far.end(), raw.begin())) << "after " << so_far.size();
    steps.push_back(so_far.size());
  });
  ASSERT_TRUE(whole.has_value()) << whole.error().text;
  EXPECT_TRUE(std::ranges::equal(*whole, raw));
  ASSERT_GE(steps.size(), 3u);
  EXPECT_EQ(steps.back(), raw.size());
  for (std::size_t i = 0; i < steps.size(); ++i)
    EXPECT_LE(steps[i] - (i == 0 ? 0 : steps[i - 1]), std::size_t{1} << 20);

  for (const std::size_t keep : {z.size() / 3, z.size() - 1}) {
    // The cap is the full raw size, so OverCap cannot be the reason for the failure. Even a single
    // missing byte has to be reported as a decoder error.
    const auto cut = zstd_decompress_all(std::span(z).first(keep), raw.size());
    ASSERT_FALSE(cut.has_value()) << keep;
    EXPECT_EQ(cut.error().kind, DecompressAllError::Decoder);
    EXPECT_EQ(cut.error().text, "unexpected end of compressed data");
  }
}

// ---- `lumbra` layout -------------------------------------------------------------

// lumbra_content runs the fixture generator; `args` are its arguments.
Bytes lumbra_content(const std::vector<std::string>& args) {
  test::TempDir dir;
  const std::string out = (dir / "content").string();
  // VESK_SOURCE_DIR has to be a string literal, as it is joined to the path at compile time. The
  // tests of this layout need python3 to be runnable.
  std::vector<std::string> cmd{"python3", VESK_SOURCE_DIR "/tests/rules/fixtures/make_lumbra.py",
                               "--out", out};
  cmd.insert(cmd.end(), args.begin(), args.end());
  // EXPECT and not ASSERT, because a fatal gtest assertion can be used only in a function
  // returning void. After a failed run the read below is still attempted.
  EXPECT_EQ(test::run_command(cmd), 0);
  // The bytes are read into the return value before `dir` is destroyed, so nothing depends on the
  // directory afterwards.
  return read_file_bytes(out);
}

TEST(MrsLumbra, DomainSet) {
  const Bytes content = lumbra_content({"domain", "+.example.com", "a.org", "*.b.org"});
  // The generator's own decoder reads the members back.
  const auto set = load(zstd_compress(content), RuleSetBehavior::Domain);
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ((*set)->rule_count(), 3u);
  for (const char* h : {"example.com", "x.example.com", "a.org", "c.b.org"})
    EXPECT_TRUE((*set)->matches(host_metadata(h))) << h;
  // b.org is the bare parent of "*.b.org", x.a.org lies below an exact name, and example.org
  // shares only its first label with a member.
  for (const char* h : {"b.org", "x.a.org", "example.org"})
    EXPECT_FALSE((*set)->matches(host_metadata(h))) << h;
}

// Thousands of members put the walk through many words of the bitmap and
// many sampled positions of its index: every member must come back.
TEST(MrsLumbra, LargeDomainSetReadsBackEveryMember) {
  std::vector<std::string> members;
  // A fixed start value gives the same members on each run. It must not be zero, because the
  // shifts and xors below would then yield zero forever.
  std::uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 3000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::string label;
    // Takes 1 to 9 base-37 digits of x, lowest first, as characters of the 37-letter alphabet.
    for (std::uint64_t v = x, n = 1 + x % 9; n > 0; --n, v /= 37) label += "abcdefghijklmnopqrstuvwxyz0123456789-"[v % 37];
    const char* tlds[] = {"com", "net", "org", "io"};
    members.push_back((i % 5 == 0 ? "w" + label + "." : "") + "a" + label + "." + tlds[x % 4]);
  }
  std::sort(members.begin(), members.end());
  // unique() drops only neighbouring duplicates, hence the sort before it. The rule count below is
  // compared with the number of distinct members.
  members.erase(std::unique(members.begin(), members.end()), members.end());
  std::vector<std::string> args{"domain"};
  args.insert(args.end(), members.begin(), members.end());
  const auto set = load(zstd_compress(lumbra_content(args)), RuleSetBehavior::Domain);
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ((*set)->rule_count(), members.size());
  // ASSERT ends the test at the first member that is lost, rather than reporting up to 3000 of
  // them.
  for (const auto& m : members) ASSERT_TRUE((*set)->matches(host_metadata(m))) << m;
  // None of these can have been generated: each member has at least two labels and starts with
  // "w", or with "a" and at least one more character before the dot.
  for (const char* h : {"x.com", "a.com", "com", "zz.io"}) EXPECT_FALSE((*set)->matches(host_metadata(h))) << h;
}

// Members are checked for UTF-8 one by one once any label byte is not
// ASCII: a bad member is skipped, a good one kept.
TEST(MrsLumbra, MembersThatAreNotUtf8AreSkipped) {
  // FF never occurs in UTF-8, while C3 BC is a valid two-byte character. The load is strict and
  // still succeeds, so such a member is dropped without becoming an error.
  const auto set = load(zstd_compress(lumbra_content({"domain", "a.com", "b\xC3\xBC.de", "c\xFF.com"})),
                        RuleSetBehavior::Domain);
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ((*set)->rule_count(), 2u);
  EXPECT_TRUE((*set)->matches(host_metadata("a.com")));
  EXPECT_TRUE((*set)->matches(host_metadata("b\xC3\xBC.de")));
}

TEST(MrsLumbra, IpRanges) {
  const struct {
    const char* name;
    std::vector<std::string> ranges;
    std::uint64_t count;
    std::vector<const char*> in, out;
  } cases[] = {
      {"one /24", {"10.0.0.0-10.0.0.255"}, 1, {"10.0.0.0", "10.0.0.255"}, {"10.0.1.0"}},
      {"split", {"10.0.0.1-10.0.0.6"}, 4, {"10.0.0.1", "10.0.0.6"}, {"10.0.0.0", "10.0.0.7"}},
      {"full v4", {"0.0.0.0-255.255.255.255"}, 1, {"1.2.3.4"}, {"::1"}},
      {"full v6", {"::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}, 1, {"::1", "2001:db8::"}, {"1.2.3.4"}},
      {"v6", {"2001:db8::-2001:db8::3"}, 1, {"2001:db8::3"}, {"2001:db8::4"}},
      {"reversed adds nothing", {"10.0.0.9-10.0.0.1"}, 0, {}, {"10.0.0.5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"ipcidr"};
    args.insert(args.end(), c.ranges.begin(), c.ranges.end());
    const auto set = load(zstd_compress(lumbra_content(args)), RuleSetBehavior::IpCidr);
    ASSERT_TRUE(set.has_value()) << set.error();
    EXPECT_EQ((*set)->rule_count(), c.count);
    for (const char* ip : c.in) EXPECT_TRUE((*set)->matches(ip_metadata(ip))) << ip;
    for (const char* ip : c.out) EXPECT_FALSE((*set)->matches(ip_metadata(ip))) << ip;
  }
}

TEST(MrsLumbra, HeaderAndSetErrors) {
  using V = std::vector<std::string>;
  const struct {
    const char* name;
    V args;
    RuleSetBehavior behavior;
    // Behavior 2 is refused as a value here, although tag 2 is valid in the `own` layout. A set
    // without ranges is an error, whereas one reversed range loads as a set with no rules.
    const char* error;
  } cases[] = {
      {"negative count", {"--count", "-1", "domain", "a.com"}, RuleSetBehavior::Domain,
       "mrs: invalid length for count: -1"},
      {"behavior 2", {"--behavior", "2", "domain", "a.com"}, RuleSetBehavior::Domain,
       "mrs: invalid behavior 2"},
      {"mismatch", {"ipcidr", "1.0.0.0-1.0.0.255"}, RuleSetBehavior::Domain,
       "mrs: behavior mismatch: config says Domain, file says IPCIDR"},
      {"classical never", {"domain", "a.com"}, RuleSetBehavior::Classical,
       "mrs: behavior mismatch: config says Classical, file says Domain"},
      {"domain version", {"--version", "2", "domain", "a.com"}, RuleSetBehavior::Domain,
       "mrs: invalid domain-set version 2"},
      {"ip version", {"--version", "0", "ipcidr", "1.0.0.0-1.0.0.1"}, RuleSetBehavior::IpCidr,
       "mrs: invalid ip-cidr-set version 0"},
      {"no ranges", {"ipcidr"}, RuleSetBehavior::IpCidr,
       "mrs: invalid length for ipcidr_set_ranges_len: 0"},
      {"extra skipped", {"--extra", "00ff00", "domain", "a.com"}, RuleSetBehavior::Domain, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(zstd_compress(lumbra_content(c.args)), c.behavior), c.error);
  }
}

TEST(MrsLumbra, CutAtEveryField) {
  // The 2 bytes of --extra shift every later field, so the version byte is at 21 + 2 = 23.
  const Bytes content = lumbra_content({"--extra", "0102", "domain", "a.com"});
  // Field starts of this file: magic 0, behavior 4, count 5, extra_len 13,
  // extra 21, version 23, leaves 24 (8 + 8), bitmap 40 (8 + 8),
  // labels_len 56, labels 64 (5 bytes).
  const struct {
    // The number of leading bytes kept. The message names the start of the field that was cut, and
    // what it has is the difference: a cut at 50 in the field at 48 leaves 2.
    std::size_t cut;
    const char* error;
  } cases[] = {
      {0, "mrs: truncated upstream_magic at offset 0: need 4 bytes, have 0"},
      {3, "mrs: truncated upstream_magic at offset 0: need 4 bytes, have 3"},
      {4, "mrs: truncated behavior at offset 4: need 1 bytes, have 0"},
      {12, "mrs: truncated count at offset 5: need 8 bytes, have 7"},
      {20, "mrs: truncated extra_len at offset 13: need 8 bytes, have 7"},
      {22, "mrs: truncated extra at offset 21: need 2 bytes, have 1"},
      {23, "mrs: truncated domain_set_version at offset 23: need 1 bytes, have 0"},
      {30, "mrs: truncated domain_set_leaves at offset 24: need 8 bytes, have 6"},
      {39, "mrs: truncated domain_set_leaves at offset 32: need 8 bytes, have 7"},
      {50, "mrs: truncated domain_set_label_bitmap at offset 48: need 8 bytes, have 2"},
      {60, "mrs: truncated domain_set_labels_len at offset 56: need 8 bytes, have 4"},
      {68, "mrs: truncated domain_set_labels at offset 64: need 5 bytes, have 4"},
      {69, "ok"},
  };
  // The table holds for this exact layout only: the labels start at 64 and take 5 bytes. A change
  // in the generator's output stops the test here instead of failing row after row.
  ASSERT_EQ(content.size(), 69u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut);
    // The content is cut before it is compressed, so the zstd frame is complete and the error
    // comes from reading the fields, not from the decoder.
    EXPECT_EQ(error_of(zstd_compress(Bytes(content.begin(), content.begin() + static_cast<long>(c.cut))),
                       RuleSetBehavior::Domain),
              c.error);
  }
}

}  // namespace
}  // namespace vesk::rules
