/*
 * Checks how a TLS configuration becomes a layer or a Config error, for the library backend and
 * for the REALITY one. The build tests edit a small valid configuration, often by table row, and
 * pass it to build_tls_layer; exact error texts show which check fired first. Log lines are part
 * of the expected result, so a LogCapture has to exist before the build whose lines it counts. The
 * other tests cover server-name normalisation and the maps from fingerprint names and random bytes
 * to browser profiles.
 */
#include "transport/tls_layer.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/tls_fixtures.hpp"
#include "transport/boring_connector.hpp"

namespace vesk::transport {
namespace {

using common::TransportError;
using Kind = TransportError::Kind;

TEST(NormalizeServerName, StripsBracketsOnlyAroundIpAddresses) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"[2001:db8::1]", "2001:db8::1"}, {"[127.0.0.1]", "127.0.0.1"}, {"[example]", "[example]"},
      {"[", "["},                       {"[]", "[]"},                 {"example.com", "example.com"},
      {"2001:db8::1", "2001:db8::1"},   {"[2001:db8::1", "[2001:db8::1"}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_server_name(c.in), c.out);
  }
}

TlsConfig base() { return TlsConfig("example.com"); }

struct CheckCase {
  const char* name;
  std::function<void(TlsConfig&)> edit;
  // Empty: the build succeeds.
  std::string error;
};

// Rows with one fault pin a check's text; rows named "beats" plant two faults to pin the order.
// Seen here: sni before alpn, ech size before verify_name, and the version conflict before the ech
// version cap.
TEST(BuildTlsLayer, LibraryChecksInOrderWithTheirTexts) {
  // The longest protocol id allowed, so one more byte gives the first refused length, 256. Some
  // edits capture this string by reference, so it has to outlive the loop over the table.
  const std::string alpn255(255, 'a');
  const CheckCase cases[] = {
      {"plain", [](TlsConfig&) {}, ""},
      {"no sni", [](TlsConfig& c) { c.sni.reset(); },
       "invalid config: TlsLayer requires sni to be Some; None is reserved for non-TLS paths."},
      {"no sni beats bad alpn",
       [](TlsConfig& c) {
         c.sni.reset();
         c.alpn = {""};
       },
       "invalid config: TlsLayer requires sni to be Some; None is reserved for non-TLS paths."},
      {"second alpn empty", [](TlsConfig& c) { c.alpn = {"h2", "", "x"}; },
       "invalid config: alpn: protocol id \"\" must be 1–255 bytes (RFC 7301 §3.1)"},
      {"alpn 255 bytes", [&](TlsConfig& c) { c.alpn = {alpn255}; }, ""},
      {"alpn 256 bytes", [&](TlsConfig& c) { c.alpn = {alpn255 + "b"}; },
       "invalid config: alpn: protocol id \"" + alpn255 + "b\" must be 1–255 bytes (RFC 7301 §3.1)"},
      {"alpn escaped", [&](TlsConfig& c) { c.alpn = {"a\"\n" + alpn255}; },
       "invalid config: alpn: protocol id \"a\\\"\\n" + alpn255 + "\" must be 1–255 bytes (RFC 7301 §3.1)"},
      {"ech 65535", [](TlsConfig& c) { c.ech = std::string(65535, 'e'); }, ""},
      {"ech 65536", [](TlsConfig& c) { c.ech = std::string(65536, 'e'); },
       "invalid config: ech: ECHConfigList 65536 bytes exceeds the u16 wire bound"},
      {"ech size beats verify_name",
       [](TlsConfig& c) {
         // 65536 is one more than a 16-bit length can hold, and the verify_name would be refused
         // on its own as well. The size text has to win.
         c.ech = std::string(65536, 'e');
         c.verify_name = "";
       },
       "invalid config: ech: ECHConfigList 65536 bytes exceeds the u16 wire bound"},
      {"verify_name empty", [](TlsConfig& c) { c.verify_name = ""; },
       "invalid config: verify_name \"\" must be 1–255 bytes without NUL"},
      {"verify_name 255", [](TlsConfig& c) { c.verify_name = std::string(255, 'v'); }, ""},
      {"verify_name 256", [](TlsConfig& c) { c.verify_name = std::string(256, 'v'); },
       "invalid config: verify_name \"" + std::string(256, 'v') + "\" must be 1–255 bytes without NUL"},
      {"verify_name NUL", [](TlsConfig& c) { c.verify_name = std::string("a\0b", 3); },
       "invalid config: verify_name \"a\\0b\" must be 1–255 bytes without NUL"},
      {"min 1.3 alone", [](TlsConfig& c) { c.min_version = TlsVersion::Tls13; }, ""},
      {"min 1.3 max 1.2",
       [](TlsConfig& c) {
         c.min_version = TlsVersion::Tls13;
         c.max_version = TlsVersion::Tls12;
       },
       "invalid config: min_version TLS 1.3 conflicts with max_version TLS 1.2"},
      {"version conflict beats ech cap",
       [](TlsConfig& c) {
         // An ech value under a TLS 1.2 cap is an error by itself, so this row carries two faults
         // and expects the version conflict.
         c.min_version = TlsVersion::Tls13;
         c.max_version = TlsVersion::Tls12;
         c.ech = "x";
       },
       "invalid config: min_version TLS 1.3 conflicts with max_version TLS 1.2"},
      {"ech with max 1.2",
       [](TlsConfig& c) {
         c.max_version = TlsVersion::Tls12;
         c.ech = "x";
       },
       "invalid config: ech requires TLS 1.3 but max_version caps at TLS 1.2"},
      {"ech with min 1.2", [](TlsConfig& c) {
         // A minimum of 1.2 still leaves 1.3 available, so ech is accepted. The value "x" passing
         // also shows that the build does not judge the content of ech.
         c.min_version = TlsVersion::Tls12;
         c.ech = "x";
       }, ""},
      {"unknown fingerprint is not checked here", [](TlsConfig& c) { c.fingerprint = "not a browser"; }, ""},
      {"bad curves caught by the validation build", [](TlsConfig& c) { c.curves = "X25519:nope"; },
       "invalid config: boring: set_curves_list: "},
      {"bad extra root caught by the validation build",
       [](TlsConfig& c) { c.additional_roots = {"not DER"}; },
       "invalid config: additional_roots: invalid CA cert (boring): "},
      {"skip with bad extra root parses nothing",
       [](TlsConfig& c) {
         // The same root fails in the row above; with verification skipped it is not parsed, so
         // the build succeeds.
         c.skip_cert_verify = true;
         c.additional_roots = {"not DER"};
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsConfig cfg = base();
    c.edit(cfg);
    auto layer = build_tls_layer(cfg);
    if (c.error.empty()) {
      // An ASSERT leaves the whole test function, so a failing row hides the rows after it; the
      // trace names the row that stopped it.
      ASSERT_TRUE(layer) << layer.error().display();
      EXPECT_FALSE((*layer)->is_reality());
    } else {
      ASSERT_FALSE(layer);
      EXPECT_EQ(layer.error().kind(), Kind::Config);
      // Library texts end in the library's own error; the prefix is ours.
      if (c.error.ends_with(": "))
        EXPECT_TRUE(layer.error().display().starts_with(c.error)) << layer.error().display();
      else
        EXPECT_EQ(layer.error().display(), c.error);
    }
  }
}

// The layer stores its own copy with the brackets removed from sni, while verify_name keeps them
// until get_boring_connector uses it. Code that reads config().verify_name directly therefore sees
// "[::1]".
TEST(BuildTlsLayer, KeepsANormalisedCopyOfTheConfiguration) {
  TlsConfig cfg("[2001:db8::1]");
  cfg.verify_name = "[::1]";
  cfg.alpn = {"h2"};
  auto layer = build_tls_layer(cfg);
  ASSERT_TRUE(layer);
  EXPECT_EQ((*layer)->config().sni, "2001:db8::1");
  // verify_name is normalised only when the connector is made.
  EXPECT_EQ((*layer)->config().verify_name, "[::1]");
  auto connector = get_boring_connector(**layer);
  ASSERT_TRUE(connector) << connector.error().display();
  EXPECT_EQ((*connector)->sni(), "2001:db8::1");
  EXPECT_EQ((*connector)->verify_name(), "::1");
}

// The build fails for lack of an sni, yet the warning is there, so it is logged before that check.
// The count of one also means that this failed build does not log the backend line.
TEST(BuildTlsLayer, SkipCertVerifyWarnsBeforeTheSniCheck) {
  test::LogCapture log("debug");
  TlsConfig cfg = base();
  cfg.sni.reset();
  cfg.skip_cert_verify = true;
  auto layer = build_tls_layer(cfg);
  ASSERT_FALSE(layer);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("vesk_transport::tls"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("skip-cert-verify=true: TLS certificate verification is disabled; the "
                          "connection is NOT authenticated against a trusted CA"),
            std::string::npos)
      << lines[0];
}

// A successful build logs one line with the chosen options; ech appears there as a flag, not as
// its bytes.
TEST(BuildTlsLayer, LogsTheLazyLibraryBackend) {
  test::LogCapture log("debug");
  TlsConfig cfg = base();
  cfg.fingerprint = "chrome";
  cfg.ech = "x";
  ASSERT_TRUE(build_tls_layer(cfg));
  ASSERT_EQ(log.lines().size(), 1u);
  const std::string line = log.lines()[0];
  EXPECT_NE(line.find("TLS: BoringSSL backend (lazy init)"), std::string::npos) << line;
  EXPECT_NE(line.find("fingerprint=chrome"), std::string::npos) << line;
  EXPECT_NE(line.find("ech=true"), std::string::npos) << line;
  EXPECT_NE(line.find("sni=example.com"), std::string::npos) << line;
}

// Setting reality, even to default options, moves the build to the REALITY checks, whose rules and
// texts differ.
TlsConfig reality_base() {
  TlsConfig c = base();
  c.reality = RealityOptions{};
  return c;
}

TEST(BuildTlsLayer, RealityChecksAndWarnings) {
  struct Case {
    const char* name;
    std::function<void(TlsConfig&)> edit;
    std::string error;
  } cases[] = {
      {"plain", [](TlsConfig&) {}, ""},
      {"no sni", [](TlsConfig& c) { c.sni.reset(); },
       "invalid config: Reality TLS requires sni to be Some; set `servername` or `server`."},
      {"ech, even oversized and over a 1.2 cap",
       [](TlsConfig& c) {
         // On the library path 70000 bytes would break the 65535 limit and the cap would rule out
         // ECH. Here the mere presence of ech decides, before its size or the versions count.
         c.ech = std::string(70000, 'e');
         c.max_version = TlsVersion::Tls12;
       },
       "invalid config: reality-opts cannot be combined with ech-opts on the same TLS layer"},
      {"client certificate", [](TlsConfig& c) { c.client_cert = ClientCert{"x", "y"}; },
       "invalid config: Reality TLS client certificates are not supported"},
      {"long alpn, versions, curves and roots are ignored",
       [](TlsConfig& c) {
         // The library path refuses values like these: 300 bytes is over the 255-byte id limit,
         // minimum 1.3 conflicts with maximum 1.2, and the root does not parse. A REALITY build
         // succeeds with them.
         c.alpn = {std::string(300, 'a')};
         c.min_version = TlsVersion::Tls13;
         c.max_version = TlsVersion::Tls12;
         c.curves = "nope";
         c.additional_roots = {"not DER"};
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsConfig cfg = reality_base();
    c.edit(cfg);
    auto layer = build_tls_layer(cfg);
    if (c.error.empty()) {
      ASSERT_TRUE(layer) << layer.error().display();
      EXPECT_TRUE((*layer)->is_reality());
    } else {
      ASSERT_FALSE(layer);
      EXPECT_EQ(layer.error().kind(), Kind::Config);
      EXPECT_EQ(layer.error().display(), c.error);
    }
  }

  test::LogCapture log("debug");
  TlsConfig cfg = reality_base();
  cfg.skip_cert_verify = true;
  cfg.verify_name = "other";
  cfg.cert_pin = std::array<std::uint8_t, 32>{};
  // Unlike the three settings above, alpn is used: it causes no warning and is carried into
  // reality().alpn.
  cfg.alpn = {"h2"};
  auto layer = build_tls_layer(cfg);
  ASSERT_TRUE(layer);
  const auto lines = log.lines();
  // The warnings come in a fixed order: skip-cert-verify, verify_name, cert_pin. The size is
  // asserted first because the entries are then read by index.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("skip-cert-verify=true is ignored for Reality TLS; Reality HMAC "
                          "authentication is still required"),
            std::string::npos);
  EXPECT_NE(lines[1].find("verify_name is ignored for Reality TLS; the server name comes from reality-opts"),
            std::string::npos);
  EXPECT_NE(lines[2].find("cert_pin is ignored for Reality TLS; the Reality handshake owns authentication"),
            std::string::npos);
  for (const auto& l : lines) EXPECT_NE(l.find("vesk_transport::reality_tls"), std::string::npos) << l;
  // The REALITY options were left at their defaults, so the name comes from sni; the verify_name
  // "other" has no effect.
  EXPECT_EQ((*layer)->reality().server_name, "example.com");
  EXPECT_EQ((*layer)->reality().alpn, std::vector<std::string>{"h2"});
}

// Unknown names fall back to Chrome with a warning, so "Chrome" ends at the same profile as
// "chrome" but warns. "android" falls back too, although fingerprint_profile knows it. An absent
// fingerprint means Chrome without a warning.
TEST(BuildTlsLayer, RealityProfileByExactName) {
  struct Case {
    std::optional<std::string> fingerprint;
    RealityHelloProfile profile;
    bool warns;
  } cases[] = {
      {std::nullopt, RealityHelloProfile::Chrome, false}, {"chrome", RealityHelloProfile::Chrome, false},
      {"chrome120", RealityHelloProfile::Chrome, false},  {"firefox", RealityHelloProfile::Firefox, false},
      {"firefox120", RealityHelloProfile::Firefox, false}, {"safari", RealityHelloProfile::Safari, false},
      {"safari16", RealityHelloProfile::Safari, false},   {"ios", RealityHelloProfile::Ios, false},
      {"edge", RealityHelloProfile::Edge, false},         {"Chrome", RealityHelloProfile::Chrome, true},
      {"android", RealityHelloProfile::Chrome, true},     {"", RealityHelloProfile::Chrome, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fingerprint.value_or("<absent>"));
    // One capture per row; a shared one would add up the lines of earlier rows and break the
    // counts.
    test::LogCapture log("debug");
    TlsConfig cfg = reality_base();
    cfg.fingerprint = c.fingerprint;
    auto layer = build_tls_layer(cfg);
    ASSERT_TRUE(layer);
    EXPECT_EQ((*layer)->reality().profile, c.profile);
    if (c.warns) {
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_NE(log.lines()[0].find("vesk_transport::reality_hello"), std::string::npos);
      EXPECT_NE(log.lines()[0].find("client-fingerprint=\"" + *c.fingerprint +
                                    "\" has no TLS 1.3 profile for Reality TLS; using \"chrome\""),
                std::string::npos)
          << log.lines()[0];
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

// Both maps reduce the byte modulo 12 and agree on Chrome and Firefox, but the library's safari
// range, 6 to 10, is split for REALITY into Safari up to 8 and Ios for 9 and 10. Byte 200 leaves
// 8, so both give Safari; byte 201 leaves 9, so the library gives safari and REALITY gives Ios.
TEST(BrowserProfile, RandomByteMaps) {
  using R = RealityHelloProfile;
  for (unsigned b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const unsigned n = b % 12;
    const auto& lib = random_boring_profile(static_cast<std::uint8_t>(b));
    EXPECT_EQ(lib.name, n <= 5 ? "chrome" : n <= 10 ? "safari" : "firefox");
    const R reality = random_reality_profile(static_cast<std::uint8_t>(b));
    EXPECT_EQ(reality, n <= 5 ? R::Chrome : n <= 8 ? R::Safari : n <= 10 ? R::Ios : R::Firefox);
  }
  // "random" on the REALITY backend draws at build time, without a warning.
  test::LogCapture log("debug");
  TlsConfig cfg = reality_base();
  // The profile drawn is not known here, so the test checks just that the build succeeds and stays
  // silent.
  cfg.fingerprint = "random";
  ASSERT_TRUE(build_tls_layer(cfg));
  EXPECT_TRUE(log.lines().empty());
}

// Several names share a profile, such as "chrome120" with "chrome" and "ios" with "safari".
// "random" has no profile of its own, and "chrome " shows that names are not trimmed.
TEST(BrowserProfile, FingerprintNamesAreCaseSensitive) {
  struct Case {
    const char* name;
    const char* profile;  // nullptr: none
  } cases[] = {
      {"chrome", "chrome"},   {"chrome120", "chrome"}, {"firefox", "firefox"}, {"firefox120", "firefox"},
      {"safari", "safari"},   {"safari16", "safari"},  {"ios", "safari"},      {"android", "android"},
      {"edge", "edge"},       {"Chrome", nullptr},     {"random", nullptr},    {"chrome ", nullptr},
      {"", nullptr},          {"qq", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BrowserProfile* p = fingerprint_profile(c.name);
    if (c.profile == nullptr) {
      EXPECT_EQ(p, nullptr);
    } else {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->name, c.profile);
    }
  }
}

}  // namespace
}  // namespace vesk::transport
