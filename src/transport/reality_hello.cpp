/*
 * Builds the bytes of a browser-shaped ClientHello and seals its session id. Key material is drawn
 * first; its grease seed fixes the GREASE values, while a profile's table supplies the cipher
 * suites, the extension list and whether that list is shuffled. The builder turns an extension
 * order into a message whose session id is still zero, so the same profile must be given for the
 * order and for the build. The shared secret and the client random then yield the authentication
 * key, which seals the time and short id into that zeroed field over the whole hello. Sealing
 * therefore comes last: a byte changed afterwards no longer matches the sealed value.
 */
#include "transport/reality_hello.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/mem.h>
#include <openssl/nid.h>

#include "common/bytes/byte_writer.hpp"
#include "common/crypto/aead.hpp"
#include "common/crypto/kdf.hpp"
#include "common/crypto/x25519.hpp"
#include "transport/boring_error.hpp"

namespace vesk::transport {
namespace {

using common::ByteWriter;
using common::TransportError;
using Ext = RealityExtension;

// 0x0a0a in a table stands for the GREASE value of its kind.
constexpr std::uint16_t kGreasePlaceholder = 0x0a0a;
// GREASE values lie this far apart: 0x0a0a, 0x1a1a, 0x2a2a and so on up to 0xfafa, sixteen in all.
constexpr std::uint16_t kGreaseStep = 0x1010;

constexpr std::uint8_t kClientHelloType = 1;
constexpr std::uint16_t kRealityHelloLegacyVersion = 0x0303;
// A ServerName of this many bytes no longer fits its list with the 3 bytes
// of type and length in front.
constexpr std::size_t kMaxServerName = 65532;
// An ALPN id is written behind a one-byte length, which can count no further than this.
constexpr std::size_t kRealityHelloMaxAlpnId = 255;
constexpr std::size_t kMaxU16Body = 65535;
constexpr std::size_t kX25519ShareLen = 32;
// An uncompressed point: one format byte, then the 32-byte x and y coordinates.
constexpr std::size_t kP256PointLen = 65;
// Padding (RFC 7685) brings hellos of these sizes to 512 bytes: some
// middleboxes hang on hellos of 256 to 511 bytes.
constexpr std::size_t kPadFrom = 256;
constexpr std::size_t kPadTo = 511;
// The target before the padding extension's own type and length: 508 + 4 = 512.
constexpr std::size_t kPaddedSize = 508;
constexpr std::size_t kEchEncLen = 32;

// Extension type codes (IANA TLS ExtensionType registry).
constexpr std::uint16_t kExtServerName = 0;
constexpr std::uint16_t kExtStatusRequest = 5;
constexpr std::uint16_t kExtSupportedGroups = 10;
constexpr std::uint16_t kExtEcPointFormats = 11;
constexpr std::uint16_t kExtSignatureAlgorithms = 13;
constexpr std::uint16_t kExtAlpn = 16;
constexpr std::uint16_t kExtSct = 18;
constexpr std::uint16_t kExtPadding = 21;
constexpr std::uint16_t kExtExtendedMasterSecret = 23;
constexpr std::uint16_t kExtCompressCertificate = 27;
constexpr std::uint16_t kExtRecordSizeLimit = 28;
constexpr std::uint16_t kExtDelegatedCredentials = 34;
constexpr std::uint16_t kExtSessionTicket = 35;
constexpr std::uint16_t kRealityHelloExtSupportedVersions = 43;
constexpr std::uint16_t kExtPskKeyExchangeModes = 45;
constexpr std::uint16_t kRealityHelloExtKeyShare = 51;
constexpr std::uint16_t kExtApplicationSettings = 17513;
constexpr std::uint16_t kExtEncryptedClientHello = 65037;
constexpr std::uint16_t kExtRenegotiationInfo = 65281;

constexpr std::uint16_t kRealityHelloGroupX25519Code = 0x001d;
constexpr std::uint16_t kGroupSecp256r1Code = 0x0017;
constexpr std::uint16_t kEchKdfHkdfSha256 = 0x0001;

// One entry of a profile's extension list.
struct ExtEntry {
  Ext kind;
  std::span<const std::uint16_t> list = {};
  std::span<const std::uint16_t> list2 = {};
  std::uint16_t value = 0;
  bool grease_share = false;
  bool p256_share = false;
};

// What sets one profile apart. With `shuffle` set, the extensions other than GREASE and Padding
// change places on each call for an order; otherwise the table order is sent as it stands.
struct ProfileTable {
  std::span<const std::uint16_t> suites;
  std::span<const ExtEntry> extensions;
  bool shuffle;
};

// The order of the codes is part of the fingerprint, here and in the lists below. The Edge profile
// sends this list too, so an edit changes both.
constexpr std::uint16_t kChromeSuites[] = {0x0a0a, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                                           0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
// Holds no 0x0a0a, so the cipher GREASE value goes unused for this profile.
constexpr std::uint16_t kFirefoxSuites[] = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030,
                                            0xc00a, 0xc009, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
constexpr std::uint16_t kSafariSuites[] = {0x0a0a, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9,
                                           0xc030, 0xc02f, 0xcca8, 0xc00a, 0xc009, 0xc014, 0xc013,
                                           0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
constexpr std::uint16_t kIosSuites[] = {0x0a0a, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f,
                                        0xcca8, 0xc024, 0xc023, 0xc00a, 0xc009, 0xc028, 0xc027, 0xc014, 0xc013,
                                        0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};

constexpr std::uint16_t kChromeGroups[] = {0x0a0a, 0x001d, 0x0017, 0x0018};
constexpr std::uint16_t kFirefoxGroups[] = {0x001d, 0x0017, 0x0018, 0x0019, 0x0100, 0x0101};
// Used by both the Safari and the iOS extension tables.
constexpr std::uint16_t kSafariGroups[] = {0x0a0a, 0x001d, 0x0017, 0x0018, 0x0019};
constexpr std::uint16_t kChromeSigAlgs[] = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
constexpr std::uint16_t kFirefoxSigAlgs[] = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806,
                                             0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
// 0x0805 twice, as Safari sends it.
constexpr std::uint16_t kSafariSigAlgs[] = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                                            0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
constexpr std::uint16_t kFirefoxDelegated[] = {0x0403, 0x0503, 0x0603, 0x0203};
constexpr std::uint16_t kChromeVersions[] = {0x0a0a, 0x0304, 0x0303};
constexpr std::uint16_t kFirefoxVersions[] = {0x0304, 0x0303};
// The Edge table refers to this list as well as Safari and iOS, so a change here reaches all
// three.
constexpr std::uint16_t kSafariVersions[] = {0x0a0a, 0x0304, 0x0303, 0x0302, 0x0301};
constexpr std::uint16_t kChromeEchAeads[] = {0x0001};
// Payload lengths in bytes, one of which is drawn for each hello.
constexpr std::uint16_t kChromeEchPayloads[] = {144, 176, 208, 240};
constexpr std::uint16_t kFirefoxEchAeads[] = {0x0001, 0x0003};
constexpr std::uint16_t kFirefoxEchPayloads[] = {239};

// GREASE may appear twice at most with distinct types, since only two extension values are
// derived. Padding has to stay last because its size is worked out from what was written before
// it.
constexpr ExtEntry kChromeExtensions[] = {
    {Ext::Grease},
    {Ext::ServerName},
    {Ext::ExtendedMasterSecret},
    {Ext::RenegotiationInfo},
    {Ext::SupportedGroups, kChromeGroups},
    {Ext::EcPointFormats},
    {Ext::SessionTicket},
    {Ext::Alpn},
    {Ext::StatusRequest},
    {Ext::SignatureAlgorithms, kChromeSigAlgs},
    {Ext::SignedCertificateTimestamp},
    {.kind = Ext::KeyShare, .grease_share = true},
    {Ext::PskKeyExchangeModes},
    {Ext::SupportedVersions, kChromeVersions},
    {.kind = Ext::CompressCertificate, .value = 2},
    {Ext::ApplicationSettings},
    {Ext::EchGrease, kChromeEchAeads, kChromeEchPayloads},
    {Ext::Grease},
    {Ext::Padding},
};

// No GREASE and no Padding entry, so a hello of this profile keeps whatever size it comes to. The
// key share carries a P-256 point beside the X25519 one.
constexpr ExtEntry kFirefoxExtensions[] = {
    {Ext::ServerName},
    {Ext::ExtendedMasterSecret},
    {Ext::RenegotiationInfo},
    {Ext::SupportedGroups, kFirefoxGroups},
    {Ext::EcPointFormats},
    {Ext::SessionTicket},
    {Ext::Alpn},
    {Ext::StatusRequest},
    {Ext::DelegatedCredentials, kFirefoxDelegated},
    {.kind = Ext::KeyShare, .p256_share = true},
    {Ext::SupportedVersions, kFirefoxVersions},
    {Ext::SignatureAlgorithms, kFirefoxSigAlgs},
    {Ext::PskKeyExchangeModes},
    {.kind = Ext::RecordSizeLimit, .value = 16385},
    {Ext::EchGrease, kFirefoxEchAeads, kFirefoxEchPayloads},
};

constexpr ExtEntry kSafariExtensions[] = {
    {Ext::Grease},
    {Ext::ServerName},
    {Ext::ExtendedMasterSecret},
    {Ext::RenegotiationInfo},
    {Ext::SupportedGroups, kSafariGroups},
    {Ext::EcPointFormats},
    {Ext::Alpn},
    {Ext::StatusRequest},
    {Ext::SignatureAlgorithms, kSafariSigAlgs},
    {Ext::SignedCertificateTimestamp},
    {.kind = Ext::KeyShare, .grease_share = true},
    {Ext::PskKeyExchangeModes},
    {Ext::SupportedVersions, kSafariVersions},
    {.kind = Ext::CompressCertificate, .value = 1},
    {Ext::Grease},
    {Ext::Padding},
};

// The Safari list without CompressCertificate; groups, signature algorithms and versions are
// shared with it.
constexpr ExtEntry kIosExtensions[] = {
    {Ext::Grease},
    {Ext::ServerName},
    {Ext::ExtendedMasterSecret},
    {Ext::RenegotiationInfo},
    {Ext::SupportedGroups, kSafariGroups},
    {Ext::EcPointFormats},
    {Ext::Alpn},
    {Ext::StatusRequest},
    {Ext::SignatureAlgorithms, kSafariSigAlgs},
    {Ext::SignedCertificateTimestamp},
    {.kind = Ext::KeyShare, .grease_share = true},
    {Ext::PskKeyExchangeModes},
    {Ext::SupportedVersions, kSafariVersions},
    {Ext::Grease},
    {Ext::Padding},
};

// The Chrome list without ApplicationSettings and EchGrease, with the Safari versions and a fixed
// order.
constexpr ExtEntry kEdgeExtensions[] = {
    {Ext::Grease},
    {Ext::ServerName},
    {Ext::ExtendedMasterSecret},
    {Ext::RenegotiationInfo},
    {Ext::SupportedGroups, kChromeGroups},
    {Ext::EcPointFormats},
    {Ext::SessionTicket},
    {Ext::Alpn},
    {Ext::StatusRequest},
    {Ext::SignatureAlgorithms, kChromeSigAlgs},
    {Ext::SignedCertificateTimestamp},
    {.kind = Ext::KeyShare, .grease_share = true},
    {Ext::PskKeyExchangeModes},
    {Ext::SupportedVersions, kSafariVersions},
    {.kind = Ext::CompressCertificate, .value = 2},
    {Ext::Grease},
    {Ext::Padding},
};

// The tables have static storage, so the returned reference stays valid for the life of the
// program.
const ProfileTable& table_of(RealityHelloProfile profile) {
  static constexpr ProfileTable kChrome{kChromeSuites, kChromeExtensions, /*shuffle=*/true};
  static constexpr ProfileTable kFirefox{kFirefoxSuites, kFirefoxExtensions, /*shuffle=*/false};
  static constexpr ProfileTable kSafari{kSafariSuites, kSafariExtensions, /*shuffle=*/false};
  static constexpr ProfileTable kIos{kIosSuites, kIosExtensions, /*shuffle=*/false};
  static constexpr ProfileTable kEdge{kChromeSuites, kEdgeExtensions, /*shuffle=*/false};
  switch (profile) {
    case RealityHelloProfile::Chrome: return kChrome;
    case RealityHelloProfile::Firefox: return kFirefox;
    case RealityHelloProfile::Safari: return kSafari;
    case RealityHelloProfile::Ios: return kIos;
    case RealityHelloProfile::Edge: return kEdge;
  }
  // Reached only by a value outside the listed enumerators, which is treated as Chrome.
  return kChrome;
}

// Only the high four bits of `b` count: 0x3f gives 0x0a0a + 3 * 0x1010 = 0x3a3a, and so does 0x30.
// The largest result, 0xfafa, still fits 16 bits.
std::uint16_t grease_of(std::uint8_t b) { return static_cast<std::uint16_t>(kGreasePlaceholder + kGreaseStep * (b >> 4)); }

// uniform_below: a uniform draw in [0, n) by rejection over 32-bit values
// (no modulo bias); a range of one value draws nothing.
std::uint32_t uniform_below(common::crypto::RandomSource& random, std::uint32_t n) {
  if (n <= 1) return 0;
  // The largest multiple of n not above 2^32. For n = 3 it is 4294967295, so only the draw
  // 0xffffffff is rejected. For a power of two it is 2^32 itself, which needs the 64-bit type and
  // rejects nothing.
  const std::uint64_t limit = (std::uint64_t{1} << 32) / n * n;
  for (;;) {
    const std::uint32_t r = random.next_u32();
    if (r < limit) return r % n;
  }
}

// The list must not be empty, as index 0 would be read regardless. A list of one entry consumes no
// randomness, which matters to a caller that expects a reproducible draw sequence.
std::uint16_t pick(common::crypto::RandomSource& random, std::span<const std::uint16_t> list) {
  return list[uniform_below(random, static_cast<std::uint32_t>(list.size()))];
}

// Clears the number before freeing it, so the P-256 scalar is wiped on every way out of p256_share
// once it exists.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};

std::unexpected<TransportError> p256_failure() {
  return std::unexpected(TransportError::tls(fmt::format("Reality TLS: P-256 key share: {}", boring_error_text())));
}

// p256_share: the uncompressed public point of a throw-away secp256r1 key
// whose scalar is drawn from `random` (32 bytes, drawn again until it lies
// in [1, n-1]); the scalar is wiped at once.
std::expected<std::array<std::uint8_t, kP256PointLen>, TransportError> p256_share(
    common::crypto::RandomSource& random) {
  std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!group) return p256_failure();
  std::unique_ptr<BIGNUM, BnFree> scalar(BN_new());
  if (!scalar) return p256_failure();
  std::array<std::uint8_t, 32> bytes{};
  for (;;) {
    random.fill(bytes);
    // Drawing again instead of reducing modulo the order keeps the scalar uniform. The order of
    // P-256 lies just below 2^256, so a second draw is very rare.
    if (!BN_bin2bn(bytes.data(), bytes.size(), scalar.get())) return p256_failure();
    if (!BN_is_zero(scalar.get()) && BN_cmp(scalar.get(), EC_GROUP_get0_order(group.get())) < 0) break;
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
  std::unique_ptr<EC_POINT, PointFree> point(EC_POINT_new(group.get()));
  std::array<std::uint8_t, kP256PointLen> out{};
  // point2oct returns 0 on failure, so comparing with the 65 bytes of `out` catches a failed
  // encoding and a wrong length at once. The null test has to come first, before the point is
  // used.
  if (!point || !EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, nullptr) ||
      EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr) !=
          out.size())
    return p256_failure();
  return out;
}

// Replaces the placeholder with `grease` and writes other codes unchanged. Callers whose lists
// hold no placeholder, such as the signature algorithms, pass 0, which is then never written.
void put_u16_list(ByteWriter& w, std::span<const std::uint16_t> list, std::uint16_t grease) {
  for (const std::uint16_t v : list) w.put_u16(v == kGreasePlaceholder ? grease : v);
}

// Writes the extensions of `order` into `ext`; `before` is the size of the
// hello before the extension block (for the padding rule).
std::expected<void, TransportError> write_extensions(ByteWriter& ext, const ProfileTable& table,
                                                     std::span<const Ext> order, std::string_view server_name,
                                                     std::span<const std::string> alpn,
                                                     const RealityHelloMaterial& m, const RealityGrease& g,
                                                     common::crypto::RandomSource& random, std::size_t before) {
  // Offered when the caller names no protocols. Static storage keeps the span on the next line
  // valid.
  static const std::string kDefaultAlpn[] = {"h2", "http/1.1"};
  const std::span<const std::string> protocols = alpn.empty() ? std::span(kDefaultAlpn) : alpn;
  int grease_seen = 0;
  for (const Ext kind : order) {
    // The table entry of this kind (each kind but GREASE appears once).
    const auto entry = std::find_if(table.extensions.begin(), table.extensions.end(),
                                    [kind](const ExtEntry& e) { return e.kind == kind; });
    // `order` may hold only kinds found in this profile's table; otherwise `entry` is the end
    // iterator and must not be read. For GREASE the lookup finds the first entry both times, which
    // does no harm because its case reads nothing from it.
    const ExtEntry& e = *entry;
    // Writes one extension: its type, then the body behind a 16-bit length that the writer fills
    // in.
    auto put = [&](std::uint16_t type, auto&& body) {
      ext.put_u16(type);
      ext.put_u16_prefixed(body);
    };
    switch (kind) {
      case Ext::Grease:
        // The first GREASE extension is empty and the second carries a single zero byte. The count
        // follows the order of writing, not the table entry.
        if (grease_seen++ == 0) {
          put(g.first_extension, [](ByteWriter&) {});
        } else {
          put(g.second_extension, [](ByteWriter& b) { b.put_u8(0); });
        }
        break;
      case Ext::ServerName:
        put(kExtServerName, [&](ByteWriter& b) {
          // The list length covers the name type byte and the two-byte name length: a 11-byte name
          // gives 14. The size check in reality_build_client_hello keeps this sum within 16 bits.
          b.put_u16(static_cast<std::uint16_t>(server_name.size() + 3));
          b.put_u8(0);  // host_name
          b.put_u16(static_cast<std::uint16_t>(server_name.size()));
          b.put_bytes(server_name);
        });
        break;
      case Ext::ExtendedMasterSecret: put(kExtExtendedMasterSecret, [](ByteWriter&) {}); break;
      case Ext::RenegotiationInfo: put(kExtRenegotiationInfo, [](ByteWriter& b) { b.put_u8(0); }); break;
      case Ext::SupportedGroups:
        put(kExtSupportedGroups, [&](ByteWriter& b) {
          b.put_u16_prefixed([&](ByteWriter& l) { put_u16_list(l, e.list, g.group); });
        });
        break;
      case Ext::EcPointFormats:
        put(kExtEcPointFormats, [](ByteWriter& b) {
          b.put_u8(1);
          b.put_u8(0);  // uncompressed
        });
        break;
      case Ext::SessionTicket: put(kExtSessionTicket, [](ByteWriter&) {}); break;
      // Lengths are checked before anything is written, so a bad list gives an error that names
      // ALPN. Each id costs one length byte more than its text: the default pair comes to (1 + 2)
      // + (1 + 8) = 12.
      case Ext::Alpn: {
        std::size_t list_len = 0;
        for (const auto& id : protocols) {
          if (id.size() > kRealityHelloMaxAlpnId)
            return std::unexpected(TransportError::config(fmt::format("ALPN protocol id '{}' is too long", id)));
          list_len += 1 + id.size();
        }
        if (list_len > kMaxU16Body) return std::unexpected(TransportError::config("ALPN protocol list is too long"));
        put(kExtAlpn, [&](ByteWriter& b) {
          b.put_u16_prefixed([&](ByteWriter& l) {
            for (const auto& id : protocols) l.put_u8_prefixed([&](ByteWriter& one) { one.put_bytes(id); });
          });
        });
        break;
      }
      case Ext::StatusRequest:
        put(kExtStatusRequest, [](ByteWriter& b) {
          b.put_u8(1);  // ocsp
          b.put_u16(0);
          b.put_u16(0);
        });
        break;
      case Ext::SignatureAlgorithms:
        put(kExtSignatureAlgorithms,
            [&](ByteWriter& b) { b.put_u16_prefixed([&](ByteWriter& l) { put_u16_list(l, e.list, 0); }); });
        break;
      case Ext::SignedCertificateTimestamp: put(kExtSct, [](ByteWriter&) {}); break;
      case Ext::KeyShare: {
        std::array<std::uint8_t, kP256PointLen> point{};
        // Made outside the writing callback because a failure has to return from the whole
        // function. The scalar is gone afterwards, so this share is for show: a handshake can only
        // be completed on the X25519 share.
        if (e.p256_share) {
          auto made = p256_share(random);
          if (!made) return std::unexpected(std::move(made.error()));
          point = *made;
        }
        put(kRealityHelloExtKeyShare, [&](ByteWriter& b) {
          b.put_u16_prefixed([&](ByteWriter& l) {
            // A one-byte dummy share under the same GREASE group that supported_groups lists,
            // since TLS 1.3 wants each share's group to be offered there too.
            if (e.grease_share) {
              l.put_u16(g.group);
              l.put_u16(1);
              l.put_u8(0);
            }
            l.put_u16(kRealityHelloGroupX25519Code);
            l.put_u16(kX25519ShareLen);
            l.put_bytes(m.public_key);
            if (e.p256_share) {
              l.put_u16(kGroupSecp256r1Code);
              l.put_u16(kP256PointLen);
              l.put_bytes(point);
            }
          });
        });
        break;
      }
      case Ext::PskKeyExchangeModes:
        put(kExtPskKeyExchangeModes, [](ByteWriter& b) {
          b.put_u8(1);
          b.put_u8(1);  // psk_dhe_ke
        });
        break;
      case Ext::SupportedVersions:
        put(kRealityHelloExtSupportedVersions, [&](ByteWriter& b) {
          // This list has a one-byte length, unlike the 16-bit ones elsewhere: five versions give
          // 10.
          b.put_u8(static_cast<std::uint8_t>(2 * e.list.size()));
          put_u16_list(b, e.list, g.version);
        });
        break;
      case Ext::CompressCertificate:
        put(kExtCompressCertificate, [&](ByteWriter& b) {
          // The length in bytes of the algorithm list, which holds a single 16-bit code.
          b.put_u8(2);
          b.put_u16(e.value);
        });
        break;
      case Ext::ApplicationSettings:
        put(kExtApplicationSettings, [](ByteWriter& b) {
          b.put_u16(3);
          b.put_u8(2);
          b.put_bytes(std::string_view("h2"));
        });
        break;
      case Ext::EchGrease: {
        // A GREASE ECH extension (draft-ietf-tls-esni 6.2): random config id,
        // key and payload of a plausible length.
        const std::uint16_t aead = pick(random, e.list);
        std::uint8_t config_id = 0;
        random.fill({&config_id, 1});
        std::array<std::uint8_t, kEchEncLen> enc{};
        random.fill(enc);
        const std::uint16_t payload_len = pick(random, e.list2);
        std::vector<std::uint8_t> payload(payload_len);
        random.fill(payload);
        put(kExtEncryptedClientHello, [&](ByteWriter& b) {
          b.put_u8(0);  // outer
          b.put_u16(kEchKdfHkdfSha256);
          b.put_u16(aead);
          b.put_u8(config_id);
          b.put_u16(kEchEncLen);
          b.put_bytes(enc);
          b.put_u16(payload_len);
          b.put_bytes(payload);
        });
        break;
      }
      case Ext::DelegatedCredentials:
        put(kExtDelegatedCredentials,
            [&](ByteWriter& b) { b.put_u16_prefixed([&](ByteWriter& l) { put_u16_list(l, e.list, 0); }); });
        break;
      case Ext::RecordSizeLimit: put(kExtRecordSizeLimit, [&](ByteWriter& b) { b.put_u16(e.value); }); break;
      case Ext::Padding: {
        // The hello's size so far: header, body before the block, the
        // block's length and the extensions written.
        const std::size_t len = 4 + before + 2 + ext.size();
        if (len >= kPadFrom && len <= kPadTo) {
          // A hello of 300 bytes gets 508 - 300 = 208 zeros, and 300 + 4 + 208 = 512. From 508 on
          // there is no room left for the four header bytes and a body, so one zero is written and
          // the hello ends just above 512: 510 becomes 515.
          const std::size_t pad = len < kPaddedSize ? kPaddedSize - len : 1;
          put(kExtPadding, [&](ByteWriter& b) { b.put_zeros(pad); });
        }
        break;
      }
    }
    // Stops early once the writer has failed. The function still returns success, so the caller
    // must check ext.ok() itself.
    if (!ext.ok()) break;
  }
  return {};
}

}  // namespace

RealityGrease reality_grease(std::span<const std::uint8_t, 5> seed) {
  RealityGrease g;
  g.cipher = grease_of(seed[0]);
  g.group = grease_of(seed[1]);
  g.first_extension = grease_of(seed[2]);
  g.second_extension = grease_of(seed[3]);
  // TLS forbids two extensions of the same type. Equal high halves mean equal values, even when
  // the seed bytes differ, as 0x31 and 0x3f do. Flipping one bit in each byte gives another GREASE
  // value: 0x3a3a becomes 0x2a2a.
  if ((seed[2] >> 4) == (seed[3] >> 4)) g.second_extension ^= kGreaseStep;
  g.version = grease_of(seed[4]);
  return g;
}

std::vector<RealityExtension> reality_extension_order(RealityHelloProfile profile,
                                                      common::crypto::RandomSource& random) {
  const ProfileTable& table = table_of(profile);
  std::vector<Ext> order;
  order.reserve(table.extensions.size());
  for (const auto& e : table.extensions) order.push_back(e.kind);
  if (!table.shuffle) return order;
  // Only the movable slots are collected, so GREASE and Padding keep their places: for Chrome,
  // slots 0, 17 and 18 stay fixed and the other 16 are shuffled.
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < order.size(); ++i)
    if (order[i] != Ext::Grease && order[i] != Ext::Padding) positions.push_back(i);
  // A Fisher-Yates shuffle from the last slot down to the second. `j` may equal `i`; leaving that
  // case out would make some orders impossible. With no more than one movable slot the loop does
  // not run.
  for (std::size_t i = positions.size(); i-- > 1;) {
    const std::size_t j = uniform_below(random, static_cast<std::uint32_t>(i + 1));
    std::swap(order[positions[i]], order[positions[j]]);
  }
  return order;
}

RealityHelloMaterial::~RealityHelloMaterial() {
  // OPENSSL_cleanse is used because a plain fill just before destruction could be optimised away.
  OPENSSL_cleanse(private_key.data(), private_key.size());
  OPENSSL_cleanse(client_random.data(), client_random.size());
}

// Fills the caller's object in place, so the private key sits in the object whose destructor wipes
// it. The private key is drawn first, then the client random, then the grease seed.
void reality_hello_material(RealityHelloMaterial& out, common::crypto::RandomSource& random) {
  random.fill(out.private_key);
  // RFC 7748 5: clamp the scalar.
  out.private_key[0] &= 0xf8;
  // Clears the top bit and sets the one below it: 0xff becomes 0x7f and 0x00 becomes 0x40.
  out.private_key[31] = static_cast<std::uint8_t>((out.private_key[31] & 0x7f) | 0x40);
  out.public_key = common::crypto::x25519_public_key(out.private_key);
  random.fill(out.client_random);
  random.fill(out.grease_seed);
}

// Returns the handshake message with its four-byte header but without a record header. The fixed
// part and the extensions go into separate writers because padding needs the size of the first
// while the second is being written. A name, ALPN list or block that is too long is a config
// error.
std::expected<std::vector<std::uint8_t>, TransportError> reality_build_client_hello(
    RealityHelloProfile profile, std::span<const RealityExtension> order, std::string_view server_name,
    std::span<const std::string> alpn, const RealityHelloMaterial& material, common::crypto::RandomSource& random) {
  if (server_name.size() > kMaxServerName) return std::unexpected(TransportError::config("SNI is too long"));
  const ProfileTable& table = table_of(profile);
  const RealityGrease grease = reality_grease(material.grease_seed);

  ByteWriter head(256);
  // TLS 1.3 keeps this field at the TLS 1.2 code; the versions really offered are in
  // supported_versions.
  head.put_u16(kRealityHelloLegacyVersion);
  head.put_bytes(material.client_random);
  head.put_u8(kRealitySessionIdLen);
  // Left zero for reality_seal_session_id, which authenticates the hello in this state. The field
  // starts at byte 39 of the message: 4 of header, 2 of version, 32 of random and 1 of length.
  // Moving anything ahead of it requires kRealitySessionIdOffset to move too.
  head.put_zeros(kRealitySessionIdLen);
  head.put_u16_prefixed([&](ByteWriter& b) { put_u16_list(b, table.suites, grease.cipher); });
  head.put_u8(1);
  head.put_u8(0);  // null compression

  ByteWriter ext(512);
  if (auto written = write_extensions(ext, table, order, server_name, alpn, material, grease, random, head.size());
      !written)
    return std::unexpected(std::move(written.error()));
  // Catches both a writer that failed part way through the extensions and a block too large for
  // the 16-bit length written below.
  if (!ext.ok() || ext.size() > kMaxU16Body)
    return std::unexpected(TransportError::config("ClientHello extensions are too long"));

  ByteWriter w(4 + head.size() + 2 + ext.size());
  w.put_u8(kClientHelloType);
  w.put_u24_prefixed([&](ByteWriter& body) {
    body.put_bytes(head.view());
    body.put_u16(static_cast<std::uint16_t>(ext.size()));
    body.put_bytes(ext.view());
  });
  auto message = w.finish();
  if (!message) return std::unexpected(TransportError::config("ClientHello extensions are too long"));
  return std::move(*message);
}

// Derives the key with HKDF-SHA256. The client random is split between two uses: its first 20
// bytes go in here and the last 12 are the nonce in reality_seal_session_id, so both functions
// must be given the random that the hello carries.
RealityKey reality_auth_key(std::span<const std::uint8_t, kRealityKeyLen> shared_secret,
                            std::span<const std::uint8_t, 32> client_random) {
  static constexpr std::string_view kInfo = "REALITY";
  RealityKey key{};
  (void)common::crypto::hkdf(common::crypto::HashKind::Sha256, key, shared_secret, client_random.first<20>(),
                             {reinterpret_cast<const std::uint8_t*>(kInfo.data()), kInfo.size()});
  return key;
}

// `hello` must be the finished message with its session id still zero, because all of it is the
// associated data of the seal. Calling this twice on one hello would authenticate the first sealed
// value instead of zeros. On an error the hello is left unchanged.
std::expected<void, TransportError> reality_seal_session_id(std::span<std::uint8_t> hello,
                                                            std::span<const std::uint8_t, kRealityKeyLen> auth_key,
                                                            std::span<const std::uint8_t, 32> client_random,
                                                            std::uint64_t unix_time,
                                                            std::span<const std::uint8_t, kRealityShortIdLen> short_id) {
  if (hello.size() < kRealitySessionIdOffset + kRealitySessionIdLen)
    return std::unexpected(TransportError::tls("Reality session_id must be exactly 32 bytes"));
  auto aead = common::crypto::Aead::create(common::crypto::AeadKind::Aes256Gcm, auth_key);
  if (!aead) return std::unexpected(TransportError::tls(fmt::format("Reality AES-GCM key: {}", aead.error().message())));
  // Version 1.8.1, a reserved byte, the time and the short id.
  std::array<std::uint8_t, kRealitySessionIdLen> sealed{0x01, 0x08, 0x01, 0x00};
  // The low 32 bits of the time, high byte first: 0x65000001 is stored as 65 00 00 01. Higher bits
  // are dropped.
  for (int i = 0; i < 4; ++i) sealed[4 + i] = static_cast<std::uint8_t>(unix_time >> (8 * (3 - i)));
  std::copy(short_id.begin(), short_id.end(), sealed.begin() + 8);
  // Encrypts in place: 16 bytes of plaintext at the front, and the 16-byte GCM tag fills the rest
  // of the 32. The result is built apart from `hello` and copied in only afterwards, since the
  // hello is being read as associated data.
  if (!aead->seal(client_random.subspan<20, 12>(), hello, sealed))
    return std::unexpected(TransportError::tls("Reality session_id seal: the cipher refused the input"));
  std::copy(sealed.begin(), sealed.end(), hello.begin() + kRealitySessionIdOffset);
  return {};
}

std::expected<std::uint64_t, TransportError> reality_unix_time(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  // Tested before the conversion to seconds, which truncates toward zero: half a second before the
  // epoch would otherwise pass as 0. The epoch itself is accepted.
  if (since.count() < 0)
    return std::unexpected(
        TransportError::tls("system clock before UNIX_EPOCH: second time provided was later than self"));
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace vesk::transport
