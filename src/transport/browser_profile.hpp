// Browser profiles: the TLS library settings that make a ClientHello resemble
// one browser's (TLS 1.2 cipher order, groups, signature algorithms, GREASE
// and extension-order permutation), and the profile names of the
// "client-fingerprint" setting on both TLS backends.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk::transport {

struct BrowserProfile {
  std::string_view name;
  // TLS 1.2 suites in the library's list syntax; names the library does not
  // know are skipped by its lenient parser.
  std::string_view ciphers;
  std::string_view groups;
  std::string_view sigalgs;
  bool grease;
  bool permute_extensions;
};

inline constexpr std::string_view kBoringDefaultCiphers =
    "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";

const BrowserProfile& chrome_profile();
const BrowserProfile& firefox_profile();
const BrowserProfile& safari_profile();
const BrowserProfile& android_profile();
const BrowserProfile& edge_profile();

// fingerprint_profile maps a profile name, compared exactly and
// case-sensitively: "chrome"/"chrome120", "firefox"/"firefox120",
// "safari"/"safari16"/"ios" (ios gives safari here), "android", "edge".
// Anything else gives nothing.
const BrowserProfile* fingerprint_profile(std::string_view name);

// random_boring_profile maps one random byte for "random" on the library
// backend: byte mod 12 is 0-5 chrome, 6-10 safari, 11 firefox.
const BrowserProfile& random_boring_profile(std::uint8_t byte);

// RealityHelloProfile: the hello shapes of the REALITY backend, which keeps
// ios apart from safari.
enum class RealityHelloProfile : std::uint8_t { Chrome, Firefox, Safari, Ios, Edge };

std::string_view reality_profile_name(RealityHelloProfile p);

// reality_profile_for_name maps a "client-fingerprint" value exactly and
// case-sensitively; nothing for "random" and for unknown names.
std::optional<RealityHelloProfile> reality_profile_for_name(std::string_view name);

// random_reality_profile maps one random byte: byte mod 12 is 0-5 chrome,
// 6-8 safari, 9-10 ios, 11 firefox.
RealityHelloProfile random_reality_profile(std::uint8_t byte);

// random_profile_byte draws one uniformly random byte from the library's
// generator.
std::uint8_t random_profile_byte();

}  // namespace vesk::transport
