// The GeoIP country index and the ASN index: maps to shared address sets,
// filled by the configuration's geodata step and consulted by the GEOIP,
// SRC-GEOIP, IP-ASN and SRC-IP-ASN rules when they are parsed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "rules/ip_set.hpp"

namespace vesk::rules {

struct GeositeDb;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// CountryIndex: upper-case country code -> its address set.
using CountryIndex = std::unordered_map<std::string, IpSetPtr, TextHash, std::equal_to<>>;
// AsnIndex: AS number -> its address set.
using AsnIndex = std::unordered_map<std::uint32_t, IpSetPtr>;

// GeodataIndexes: the databases the rule parser may consult; each handle is
// absent when the configuration references no rule that needs it.
struct GeodataIndexes {
  std::shared_ptr<const CountryIndex> country;
  std::shared_ptr<const AsnIndex> asn;
  std::shared_ptr<const GeositeDb> geosite;
};

// country_index_lookup returns the set of `code` as a key (ASCII letters
// upper-cased, cut to 8 characters); an unknown code gives a fresh, empty set.
IpSetPtr country_index_lookup(const CountryIndex& index, std::string_view code);

// asn_index_lookup returns the set of AS `number`; an unknown number gives a
// fresh, empty set.
IpSetPtr asn_index_lookup(const AsnIndex& index, std::uint32_t number);

}  // namespace vesk::rules
