// Client key shares: wire form per group, clamping, agreement between two
// shares of a group, the RFC 7748 vector, and the refusals of bad server shares.
#include "transport/tls13_key_share.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/bytes/hex.hpp"
#include "support/hex_bytes.hpp"

namespace vesk::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

// FixedRandom hands out the same bytes on every fill.
class FixedRandom final : public common::crypto::RandomSource {
 public:
  // The bytes must not be empty, since fill takes an index modulo their count.
  explicit FixedRandom(Bytes bytes) : bytes_(std::move(bytes)) {}
  void fill(std::span<std::uint8_t> out) override {
    // A request longer than the stored bytes starts over from the first one, and every call begins
    // at index 0 again.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = bytes_[i % bytes_.size()];
  }

 private:
  Bytes bytes_;
};

// Throws on failure, because the fatal gtest assertions work only in functions returning void. The
// exception fails the calling test and carries the error text.
Tls13KeyShare share_of(std::uint16_t group) {
  auto share = tls13_new_key_share(group);
  if (!share) throw std::runtime_error(share.error().display());
  return std::move(*share);
}

Bytes bytes_of(const Tls13Secret& s) { return {s.bytes().begin(), s.bytes().end()}; }

// A second client share plays the server, which works because both ends of a Diffie-Hellman
// exchange do the same computation. Each side combines its private half with the other's public
// bytes.
TEST(Tls13KeyShare, WireFormAndAgreementPerGroup) {
  struct Case {
    std::uint16_t group;
    Tls13KeyShareKind kind;
    std::size_t public_len;
    std::size_t secret_len;
  };
  // An uncompressed point is a prefix byte and two coordinates, 1 + 2 * 32 = 65 or 1 + 2 * 48 = 97
  // bytes. The secret is the x coordinate alone, so 32 or 48.
  for (const Case& c : {Case{kGroupX25519, Tls13KeyShareKind::X25519, 32, 32},
                        Case{kGroupSecp256r1, Tls13KeyShareKind::P256, 65, 32},
                        Case{kGroupSecp384r1, Tls13KeyShareKind::P384, 97, 48}}) {
    SCOPED_TRACE(c.group);
    auto client = share_of(c.group);
    auto server = share_of(c.group);
    EXPECT_EQ(client.group, c.group);
    EXPECT_EQ(client.kind, c.kind);
    ASSERT_EQ(client.public_key.size(), c.public_len);
    // An X25519 public key has no format byte, so its first byte can take any value.
    if (c.kind != Tls13KeyShareKind::X25519) {
      EXPECT_EQ(client.public_key[0], 0x04);  // uncompressed
    }
    // Equal keys would mean repeated randomness, and would make the agreement check below pass
    // trivially.
    EXPECT_NE(client.public_key, server.public_key);
    auto ours = tls13_key_share_secret(client, server.public_key);
    auto theirs = tls13_key_share_secret(server, client.public_key);
    ASSERT_TRUE(ours) << ours.error().display();
    ASSERT_TRUE(theirs) << theirs.error().display();
    // The secret keeps the full width of the field even when it begins with zero bytes; a stripped
    // zero would change the key schedule's input.
    EXPECT_EQ(ours->size(), c.secret_len);
    EXPECT_EQ(bytes_of(*ours), bytes_of(*theirs));
  }
}

TEST(Tls13KeyShare, X25519ClampsAndMatchesRfc7748) {
  // RFC 7748 6.1: Alice's private key, her public key, Bob's public key and the shared secret.
  FixedRandom alice(test::from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  // Passing the random source fixes the private bytes before clamping, so the results can be
  // compared with the published vector.
  auto share = tls13_new_key_share(kGroupX25519, alice);
  ASSERT_TRUE(share);
  EXPECT_EQ(share->x25519_scalar[0], 0x70);   // 0x77 with the three low bits cleared
  EXPECT_EQ(share->x25519_scalar[31], 0x6a);  // 0x2a AND 0x3f, OR 0x40
  // X25519 clamps its scalar internally as well, so the vectors alone would not tell whether the
  // stored scalar is clamped. The two byte checks above do that.
  EXPECT_EQ(common::hex_lower(share->public_key),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto secret = tls13_key_share_secret(
      *share, test::from_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  ASSERT_TRUE(secret);
  EXPECT_EQ(common::hex_lower(secret->bytes()), "4a5a2c0d4eaf78d3bb62920725a17ba97daac1fa1ee86fda5540968d09d91c47");

  // An all-ones scalar has its top bit cleared and bit 254 set.
  FixedRandom ones(Bytes(32, 0xff));
  auto clamped = tls13_new_key_share(kGroupX25519, ones);
  ASSERT_TRUE(clamped);
  // 0xff AND 0xf8 is 0xf8 for the first byte; 0xff AND 0x7f, OR 0x40, is 0x7f for the last.
  EXPECT_EQ(clamped->x25519_scalar[0], 0xf8);
  EXPECT_EQ(clamped->x25519_scalar[31], 0x7f);
}

TEST(Tls13KeyShare, BadServerSharesAreRefused) {
  auto x25519 = share_of(kGroupX25519);
  auto p256 = share_of(kGroupSecp256r1);
  auto p384 = share_of(kGroupSecp384r1);
  struct Case {
    const char* name;
    const Tls13KeyShare* share;
    Bytes server;
    std::string text;  // exact, or a prefix ending in ": "
  };
  Bytes off_curve(65, 0x11);
  // With the right length and the uncompressed prefix in place, only the check against the curve
  // equation is left to refuse this point.
  off_curve[0] = 0x04;
  // Lengths 31 and 33 enclose the valid 32. The two low-order points have the right length, but a
  // clamped scalar is a multiple of 8 and takes them to an all-zero result, whatever the private
  // key. The P-256 point has 65 bytes where P-384 needs 97.
  const Case cases[] = {
      {"x25519 31 bytes", &x25519, Bytes(31, 9), "tls13: bad X25519 share"},
      {"x25519 33 bytes", &x25519, Bytes(33, 9), "tls13: bad X25519 share"},
      {"x25519 zero point", &x25519, Bytes(32, 0), "tls13: X25519 low-order"},
      {"x25519 order-8 point", &x25519,
       test::from_hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"), "tls13: X25519 low-order"},
      {"p256 empty", &p256, {}, "tls13: bad EC share: "},
      {"p256 off the curve", &p256, off_curve, "tls13: bad EC share: "},
      {"p384 given a p256 point", &p384, p256.public_key, "tls13: bad EC share: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tls13_key_share_secret(*c.share, c.server);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), common::TransportError::Kind::Tls);
    // Text after the prefix comes from the crypto library, so only its presence is required and
    // not its wording.
    if (c.text.ends_with(": ")) {
      EXPECT_TRUE(r.error().text().starts_with(c.text)) << r.error().text();
      EXPECT_GT(r.error().text().size(), c.text.size());  // the library's text follows
    } else {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
}

}  // namespace
}  // namespace vesk::transport
