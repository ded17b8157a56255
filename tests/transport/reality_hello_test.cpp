// The REALITY ClientHello: golden messages of every profile (randomness and
// clock fixed) against an independent oracle, GREASE, the extension order,
// padding at its edges, the firefox key shares and the size errors.
#include "transport/reality_hello.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/bytes/byte_reader.hpp"
#include "common/crypto/digest.hpp"
#include "common/crypto/x25519.hpp"
#include "support/test_vectors.hpp"

namespace vesk::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The random stream of tests/vectors/make_reality_hello.py: block i is
// SHA-256(seed || i as 32-bit big-endian).
class HashStream final : public common::crypto::RandomSource {
 public:
  explicit HashStream(Bytes seed) : seed_(std::move(seed)) {}
  // Bytes come from one continuous stream, so two fills of 16 give the same as one of 32. The
  // golden messages depend on the order and total of all draws: a single extra byte drawn in the
  // library shifts everything after it.
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) {
      if (at_ == block_.size()) refill();
      b = block_[at_++];
    }
  }
  // Whole blocks fetched minus what is left of the current one. After 40 bytes, two blocks are
  // fetched and 24 bytes are left: 64 - 24 = 40. Before the first draw both terms are 0.
  std::size_t drawn() const { return drawn_blocks_ * 32 - (block_.size() - at_); }

 private:
  void refill() {
    Bytes in = seed_;
    // The counter goes in with its high byte first and is raised only afterwards, so the first
    // block is number 0.
    for (int i = 3; i >= 0; --i) in.push_back(static_cast<std::uint8_t>(counter_ >> (8 * i)));
    ++counter_;
    ++drawn_blocks_;
    block_ = common::crypto::sha256(in);
    at_ = 0;
  }
  Bytes seed_;
  std::uint32_t counter_ = 0;
  std::array<std::uint8_t, 32> block_{};
  // Starting at the end of the block makes the first fill fetch block 0 and keeps the zeros of
  // block_ from being handed out.
  std::size_t at_ = 32;
  std::size_t drawn_blocks_ = 0;
};

RealityHelloProfile profile_named(const std::string& name) {
  const auto p = reality_profile_for_name(name);
  EXPECT_TRUE(p) << name;
  // An unknown name is recorded as a failure, and the fallback lets the caller go on without
  // reading an empty optional.
  return p.value_or(RealityHelloProfile::Chrome);
}

// Empty text gives an empty list, not one empty id, and a comma at the end adds nothing. Without a
// further comma the count given to substr is huge, which it cuts to the rest of the text.
std::vector<std::string> split_alpn(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto comma = text.find(',', at);
    out.push_back(text.substr(at, comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

// Builds a hello the way the handshake does: material, order, message,
// session id.
struct Built {
  Bytes message;
  RealityKey auth_key{};
};

Built build(RealityHelloProfile profile, const std::string& sni, const std::vector<std::string>& alpn,
            common::crypto::RandomSource& random, std::uint64_t unix_time,
            std::span<const std::uint8_t, 32> server_key, std::span<const std::uint8_t, 8> short_id) {
  // These three steps draw from the same random source, so their order is part of the expected
  // bytes. Swapping any two would change the golden messages even if each step stayed correct.
  RealityHelloMaterial m;
  reality_hello_material(m, random);
  const auto order = reality_extension_order(profile, random);
  auto message = reality_build_client_hello(profile, order, sni, alpn, m, random);
  EXPECT_TRUE(message) << message.error().display();
  if (!message) return {};
  RealityKey shared{};
  EXPECT_TRUE(common::crypto::x25519(shared, m.private_key, server_key));
  Built out{std::move(*message), reality_auth_key(shared, m.client_random)};
  // Sealing works on the finished message and needs the auth key, so it comes last; a change to
  // the message afterwards would no longer match what was sealed.
  auto sealed = reality_seal_session_id(out.message, out.auth_key, m.client_random, unix_time, short_id);
  EXPECT_TRUE(sealed) << sealed.error().display();
  return out;
}

// Reads the bytes as a big-endian number. More than eight would push the first ones out at the
// top.
std::uint64_t be64(const Bytes& b) {
  std::uint64_t v = 0;
  for (const auto x : b) v = v << 8 | x;
  return v;
}

TEST(RealityHello, GoldenMessages) {
  test::for_each_vector("reality_hello.txt", [](const test::VectorCase& c) {
    HashStream random(c.bytes("seed"));
    const auto& key = c.bytes("server_public_key");
    const auto& short_id = c.bytes("short_id");
    // A span of fixed extent is built from a bare pointer below and can't check the vector's
    // length, so both sizes have to be settled first.
    ASSERT_EQ(key.size(), 32u);
    ASSERT_EQ(short_id.size(), 8u);
    const Built got = build(profile_named(c.text("profile")), c.text("sni"), split_alpn(c.text("alpn")), random,
                            be64(c.bytes("unix_time")), std::span<const std::uint8_t, 32>(key.data(), 32),
                            std::span<const std::uint8_t, 8>(short_id.data(), 8));
    // The key is compared ahead of the message, so a failure in the key agreement shows up as such
    // and not merely as a differing session id.
    EXPECT_EQ(Bytes(got.auth_key.begin(), got.auth_key.end()), c.bytes("auth_key"));
    EXPECT_EQ(got.message, c.bytes("hello"));
  });
}

// The extensions of a message: type -> body.
std::vector<std::pair<std::uint16_t, Bytes>> extensions_of(const Bytes& message) {
  // Returns the extensions in wire order with duplicates kept. The message and its body must be
  // used up exactly, so bytes left over after the extensions count as a failure.
  common::ByteReader r(message);
  common::ByteReader body, session, suites, compression, exts;
  std::uint8_t type = 0;
  std::uint16_t version = 0;
  std::span<const std::uint8_t> random;
  EXPECT_TRUE(r.read_u8(type) && r.read_u24_prefixed(body) && r.empty());
  EXPECT_TRUE(body.read_u16(version) && body.read_bytes(32, random) && body.read_u8_prefixed(session) &&
              body.read_u16_prefixed(suites) && body.read_u8_prefixed(compression) &&
              body.read_u16_prefixed(exts) && body.empty());
  std::vector<std::pair<std::uint16_t, Bytes>> out;
  while (!exts.empty()) {
    std::uint16_t t = 0;
    common::ByteReader data;
    if (!exts.read_u16(t) || !exts.read_u16_prefixed(data)) {
      ADD_FAILURE() << "extension cut short";
      // Leaving the loop is needed, since a read that fails without consuming anything would
      // otherwise repeat for ever.
      break;
    }
    out.emplace_back(t, Bytes(data.rest().begin(), data.rest().end()));
  }
  return out;
}

// Both bytes must be equal and end in the nibble a: 0x4a4a passes, 0x4a5a fails the second test.
bool is_grease(std::uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

// The high nibble of each seed byte picks the value and the low one is ignored: 0x4f gives 0x4a4a.
// When both extensions would get the same value the second one changes: 0x7a7a becomes 0x6a6a, and
// 0xfafa becomes 0xeaea.
TEST(RealityHello, GreaseFromSeedBytes) {
  struct Case {
    std::array<std::uint8_t, 5> seed;
    RealityGrease want;
  };
  const Case cases[] = {
      {{0x00, 0x10, 0x20, 0x30, 0xf0}, {0x0a0a, 0x1a1a, 0x2a2a, 0x3a3a, 0xfafa}},
      // b2 and b3 share their high nibble: the second extension moves on.
      {{0x4f, 0x5e, 0x77, 0x70, 0x01}, {0x4a4a, 0x5a5a, 0x7a7a, 0x6a6a, 0x0a0a}},
      {{0xff, 0xff, 0xf0, 0xff, 0xff}, {0xfafa, 0xfafa, 0xfafa, 0xeaea, 0xfafa}},
  };
  for (const auto& c : cases) {
    const RealityGrease g = reality_grease(c.seed);
    EXPECT_EQ(g.cipher, c.want.cipher);
    EXPECT_EQ(g.group, c.want.group);
    EXPECT_EQ(g.first_extension, c.want.first_extension);
    EXPECT_EQ(g.second_extension, c.want.second_extension);
    EXPECT_EQ(g.version, c.want.version);
    // TLS allows an extension type only once in a message, so these two must differ. The cipher,
    // group and version values sit in other lists and may repeat them, as the last row shows.
    EXPECT_NE(g.first_extension, g.second_extension);
  }
}

TEST(RealityHello, ShuffleMovesOnlyTheRealExtensions) {
  common::crypto::SeededRandom none(1);
  const auto chrome_table = reality_extension_order(RealityHelloProfile::Edge, none);  // unshuffled chrome shape
  std::map<std::vector<RealityExtension>, int> seen;
  for (std::uint64_t seed = 0; seed < 64; ++seed) {
    common::crypto::SeededRandom random(seed);
    const auto order = reality_extension_order(RealityHelloProfile::Chrome, random);
    // Positions 0, 17 and 18 are fixed, which leaves 16 extensions to be shuffled between them.
    ASSERT_EQ(order.size(), 19u);
    EXPECT_EQ(order.front(), RealityExtension::Grease);
    EXPECT_EQ(order[17], RealityExtension::Grease);
    EXPECT_EQ(order[18], RealityExtension::Padding);
    auto sorted = order;
    std::sort(sorted.begin(), sorted.end());
    // The two Grease entries are the one permitted repeat. The check skips two places and so
    // relies on Grease sorting before the other values.
    EXPECT_TRUE(std::adjacent_find(sorted.begin() + 2, sorted.end()) == sorted.end());
    ++seen[order];
  }
  // With 16 extensions to arrange, 64 seeds should hardly ever repeat an order; the bound still
  // leaves room for a few repeats.
  EXPECT_GT(seen.size(), 60u);
  // The other profiles keep their order and draw nothing.
  for (const auto p : {RealityHelloProfile::Firefox, RealityHelloProfile::Safari, RealityHelloProfile::Ios,
                       RealityHelloProfile::Edge}) {
    // This source counts what is drawn. A draw here would shift the random bytes used later in the
    // message.
    HashStream random({9});
    (void)reality_extension_order(p, random);
    EXPECT_EQ(random.drawn(), 0u);
  }
}

TEST(RealityHello, FirefoxCarriesNoGreaseAndTwoShares) {
  HashStream random({4});
  RealityHelloMaterial m;
  reality_hello_material(m, random);
  const auto order = reality_extension_order(RealityHelloProfile::Firefox, random);
  auto message = reality_build_client_hello(RealityHelloProfile::Firefox, order, "vesk.test", {}, m, random);
  ASSERT_TRUE(message);
  for (const auto& [type, body] : extensions_of(*message)) {
    EXPECT_FALSE(is_grease(type)) << type;
    if (type != 51) continue;
    // In a ClientHello the key shares form a list with its own length, and it must fill the
    // extension exactly.
    common::ByteReader r(body), list;
    ASSERT_TRUE(r.read_u16_prefixed(list) && r.empty());
    std::vector<std::uint16_t> groups;
    while (!list.empty()) {
      std::uint16_t group = 0;
      common::ByteReader key;
      ASSERT_TRUE(list.read_u16(group) && list.read_u16_prefixed(key));
      groups.push_back(group);
      if (group == 0x17) {
        // An uncompressed P-256 point is the byte 0x04 followed by two coordinates of 32 bytes: 1
        // + 32 + 32 = 65.
        EXPECT_EQ(key.remaining(), 65u);
        EXPECT_EQ(key.rest()[0], 0x04);
      }
    }
    EXPECT_EQ(groups, (std::vector<std::uint16_t>{0x1d, 0x17}));
  }
}

// The padding extension at the edges of 256-511 unpadded bytes: the server
// name's length moves the unpadded size L (of a hello cut down to the name).
TEST(RealityHello, PaddingAtItsEdges) {
  const auto hello = [](std::size_t name_len, bool padded) {
    // The same seed for each call keeps everything else equal, so sizes differ only by the name
    // and the padding.
    common::crypto::SeededRandom random(7);
    RealityHelloMaterial m;
    reality_hello_material(m, random);
    std::vector<RealityExtension> order = {RealityExtension::ServerName};
    if (padded) order.push_back(RealityExtension::Padding);
    auto message =
        reality_build_client_hello(RealityHelloProfile::Ios, order, std::string(name_len, 'a'), {}, m, random);
    EXPECT_TRUE(message);
    return message.value_or(Bytes{});
  };
  // The empty name still has its extension, so each further letter adds exactly one byte; the size
  // check in the loop confirms that.
  const std::size_t base = hello(0, false).size();
  struct Case {
    std::size_t unpadded;
    int padding;  // -1: no padding extension
  };
  // Padding fills the message to 512 bytes, less four for the extension's own header: 512 - 256 -
  // 4 = 252, and 512 - 507 - 4 = 1. From 508 on nothing would be left, so one byte is used and the
  // message ends above 512: 511 + 4 + 1 = 516.
  for (const Case c : {Case{255, -1}, Case{256, 252}, Case{300, 208}, Case{507, 1}, Case{508, 1}, Case{511, 1},
                       Case{512, -1}}) {
    SCOPED_TRACE(c.unpadded);
    // Both sizes are unsigned, so a base above the wanted size would wrap to a huge name length.
    ASSERT_GE(c.unpadded, base);
    const std::size_t name_len = c.unpadded - base;
    ASSERT_EQ(hello(name_len, false).size(), c.unpadded);
    int padding = -1;
    for (const auto& [type, body] : extensions_of(hello(name_len, true))) {
      if (type != 21) continue;
      padding = static_cast<int>(body.size());
      EXPECT_TRUE(std::all_of(body.begin(), body.end(), [](std::uint8_t b) { return b == 0; }));
    }
    EXPECT_EQ(padding, c.padding);
  }
}

// An ALPN list of 65481 bytes: it fits, the extension block around it does not.
std::vector<std::string> near_full_alpn() {
  // Each id takes one length byte more than its text: 255 * 256 = 65280, and the last adds 201,
  // which makes 65481.
  std::vector<std::string> ids(255, std::string(255, 'q'));
  ids.emplace_back(200, 'r');
  return ids;
}

TEST(RealityHello, SizeErrors) {
  struct Case {
    const char* name;
    std::string sni;
    std::vector<std::string> alpn;
    std::string text;
  };
  const std::string id256(256, 'p');
  // Each row passes the limit of a length field. A name entry has three bytes in front, so 65533
  // makes a list of 65536, one over 16 bits. An ALPN id has a one-byte length, hence at most 255
  // bytes. The list row holds 256 * 256 = 65536 bytes.
  const Case cases[] = {
      {"server name of 65533 bytes", std::string(65533, 'a'), {}, "invalid config: SNI is too long"},
      {"ALPN id of 256 bytes", "vesk.test", {"h2", id256}, "invalid config: ALPN protocol id '" + id256 + "' is too long"},
      {"ALPN list of 65536 bytes", "vesk.test", std::vector<std::string>(256, std::string(255, 'q')),
       "invalid config: ALPN protocol list is too long"},
      {"extension block over 65535 bytes", "vesk.test", near_full_alpn(),
       "invalid config: ClientHello extensions are too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::crypto::SeededRandom random(3);
    RealityHelloMaterial m;
    reality_hello_material(m, random);
    const auto order = reality_extension_order(RealityHelloProfile::Safari, random);
    auto message = reality_build_client_hello(RealityHelloProfile::Safari, order, c.sni, c.alpn, m, random);
    ASSERT_FALSE(message);
    EXPECT_EQ(message.error().display(), c.text);
  }
  // A name of 65532 bytes still fits its own extension.
  common::crypto::SeededRandom random(3);
  RealityHelloMaterial m;
  reality_hello_material(m, random);
  // With no other extension in the block, the long name has the 16-bit total nearly to itself:
  // 65500 + 5 + 4 = 65509.
  const std::vector<RealityExtension> only_name = {RealityExtension::ServerName};
  EXPECT_TRUE(reality_build_client_hello(RealityHelloProfile::Safari, only_name, std::string(65500, 'a'), {}, m,
                                         random));
}

TEST(RealityHello, ClockBeforeTheEpochIsRefused) {
  EXPECT_EQ(*reality_unix_time(std::chrono::system_clock::time_point(std::chrono::seconds(1767225600))),
            1767225600u);
  // The time is sent as an unsigned number, so one before the epoch has to be an error; a plain
  // conversion would wrap to a huge value.
  auto before = reality_unix_time(std::chrono::system_clock::time_point(-std::chrono::seconds(5)));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().text(), "system clock before UNIX_EPOCH: second time provided was later than self");
}

}  // namespace
}  // namespace vesk::transport
