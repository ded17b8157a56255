// Building the GeoIP country index and the ASN index from a MaxMind
// database: one walk over every network of its search tree, each data record
// decided once, the networks of the wanted keys appended to IpSet builders.
// The configuration's geodata step chooses the keys and opens the file.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/ip_addr.hpp"
#include "common/mmdb_file.hpp"
#include "rules/geo_index.hpp"

namespace vesk::rules {

// An allowlist's positions must fit 16 bits.
inline constexpr std::size_t kMaxGeoAllowlist = 65'535;

// A walk reads at most this many tree nodes per node of the tree: a
// well-formed database revisits only its aliased IPv4 subtree (three or four
// times over), while a crafted tree whose nodes share children would
// otherwise take time exponential in its depth.
inline constexpr std::uint64_t kWalkVisitsPerNode = 8;

// CountryCodeKey: the first 8 bytes of a code, ASCII letters upper-cased,
// the rest zero bytes.
using CountryCodeKey = std::array<char, 8>;
CountryCodeKey country_code_key(std::string_view code) noexcept;
// country_code_key_text: the key's bytes up to the first zero byte.
std::string country_code_key_text(const CountryCodeKey& key);

// walk_mmdb_networks calls `on_network` for every network of the tree that
// refers to a data record, with the record's offset in the data section.
// An IPv6 database gives its IPv6 networks, except that a network whose
// upper 96 address bits are zero comes as the IPv4 network of its lower 32
// bits; aliased subtrees are walked where they are linked, as stored. The
// error (a node that does not read, a record that points nowhere, a tree
// deeper than the address, a tree over its visit budget) is the walk's
// inner text. Blocking: it reads the whole tree.
std::expected<void, std::string> walk_mmdb_networks(
    const common::MmdbFile& db, const std::function<void(const common::IpNet&, std::uint32_t)>& on_network);

// build_country_index: the networks whose record's "country"/"iso_code"
// has the key of an allowlist code, the first equal code in list order
// winning; the index holds the codes with at least one network, under their
// key text. `allowlist` is the upper-case codes in order. Errors:
// "GeoIP allowlist has {} entries, exceeds 65535" and
// "failed to iterate GeoIP networks: {}".
std::expected<CountryIndex, std::string> build_country_index(const common::MmdbFile& db,
                                                             std::span<const std::string> allowlist);

// build_asn_index: the same for "autonomous_system_number" and an
// allowlist of AS numbers; errors "ASN allowlist has {} entries, exceeds
// 65535" and "failed to iterate ASN networks: {}".
std::expected<AsnIndex, std::string> build_asn_index(const common::MmdbFile& db,
                                                     std::span<const std::uint32_t> allowlist);

}  // namespace vesk::rules
