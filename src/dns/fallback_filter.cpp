/*
 * Decides from a name or from an answer's addresses whether the fallback nameservers are needed.
 * The name check is a single trie search. The address check tries the network list first and then,
 * if enabled, asks CountryReader, which turns a database lookup into one of a few outcomes. Lookup
 * problems are outcomes, not errors, and do not cause a rejection.
 */
#include "dns/fallback_filter.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <maxminddb.h>

namespace vesk::dns {

std::expected<std::shared_ptr<const CountryReader>, std::string> CountryReader::open(const std::string& path) {
  auto file = common::MmdbFile::open_mmap(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<const CountryReader>(new CountryReader(std::move(*file)));
}

std::expected<std::shared_ptr<const CountryReader>, std::string> CountryReader::open_bytes(
    std::span<const std::uint8_t> bytes) {
  auto file = common::MmdbFile::open_bytes(bytes);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::shared_ptr<const CountryReader>(new CountryReader(std::move(*file)));
}

CountryReader::Country CountryReader::country(const common::IpAddr& address) const {
  // sockaddr_storage is large and aligned enough for either family. The address bytes are copied
  // unswapped, as both sides use network order.
  sockaddr_storage ss{};
  if (address.is_v4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    std::memcpy(&sa->sin_addr, address.bytes().data(), 4);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    std::memcpy(&sa->sin6_addr, address.bytes().data(), 16);
  }
  int mmdb_error = MMDB_SUCCESS;
  MMDB_lookup_result_s res = MMDB_lookup_sockaddr(&file_->handle(), reinterpret_cast<const sockaddr*>(&ss), &mmdb_error);
  if (mmdb_error == MMDB_IPV6_LOOKUP_IN_IPV4_DATABASE_ERROR) return {Outcome::Ipv6InIpv4Database, {}};
  if (mmdb_error != MMDB_SUCCESS) return {Outcome::Unreadable, {}};
  if (!res.found_entry) return {Outcome::NoRecord, {}};

  MMDB_entry_data_s country{};
  int status = MMDB_get_value(&res.entry, &country, "country", nullptr);
  if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR || (status == MMDB_SUCCESS && !country.has_data))
    return {Outcome::NoCountry, {}};
  if (status != MMDB_SUCCESS) return {Outcome::Unreadable, {}};
  // A "country" that is not a map counts as a damaged record, distinct from one that has no
  // country.
  if (country.type != MMDB_DATA_TYPE_MAP) return {Outcome::Unreadable, {}};

  MMDB_entry_data_s iso{};
  status = MMDB_get_value(&res.entry, &iso, "country", "iso_code", nullptr);
  if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR || (status == MMDB_SUCCESS && !iso.has_data))
    return {Outcome::NoIsoCode, {}};
  if (status != MMDB_SUCCESS || iso.type != MMDB_DATA_TYPE_UTF8_STRING) return {Outcome::Unreadable, {}};
  // The string in the database is not NUL-terminated, so the size must go with it. The view is
  // valid only while this reader lives.
  return {Outcome::IsoCode, std::string_view(iso.utf8_string, iso.data_size)};
}

bool matches_fallback_domain(const FallbackFilter& filter, std::string_view name) {
  return filter.domain.search(name) != nullptr;
}

// One matching address is enough to reject; an empty answer never is.
bool fallback_filter_rejects(const FallbackFilter& filter, std::span<const common::IpAddr> addresses) {
  for (const auto& a : addresses)
    for (const auto& net : filter.ipcidr)
      if (net.contains(a)) return true;
  if (!filter.geoip || !filter.country_reader) return false;
  using Outcome = CountryReader::Outcome;
  for (const auto& a : addresses) {
    const auto c = filter.country_reader->country(a);
    switch (c.outcome) {
      case Outcome::Ipv6InIpv4Database:
      case Outcome::NoRecord:
      case Outcome::Unreadable:
      case Outcome::NoCountry:
        // Moves on to the next address, since a later one may still reject.
        continue;
      case Outcome::IsoCode:
        // An exact, case-sensitive comparison. With code "DE", an answer of one DE and one FR
        // address passes the first and is rejected at the second.
        if (c.iso_code == filter.geoip_code) continue;
        return true;
      case Outcome::NoIsoCode:
        return true;
    }
  }
  return false;
}

}  // namespace vesk::dns
