// FallbackFilter: when the fallback nameservers take over: always for names
// on its domain list, and for answers with an address in its IP ranges or
// outside its local country. Built once by the configuration stage (which
// also opens the country database), then only read, from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/ip_addr.hpp"
#include "common/mmdb_file.hpp"
#include "trie/domain_trie.hpp"

namespace vesk::dns {

// CountryReader: a MaxMind country database, opened once and read-only;
// lookups may run on any number of threads at once.
class CountryReader {
 public:
  // open maps the database at `path`; the error is the library's text.
  static std::expected<std::shared_ptr<const CountryReader>, std::string> open(const std::string& path);
  // open_bytes opens a copy of a whole database held in memory; lookups
  // then never touch the file it came from.
  static std::expected<std::shared_ptr<const CountryReader>, std::string> open_bytes(
      std::span<const std::uint8_t> bytes);

  enum class Outcome {
    Ipv6InIpv4Database,  // an IPv6 address asked of an IPv4-only database
    NoRecord,
    Unreadable,          // lookup or record decoding failed
    NoCountry,           // a record without a country
    NoIsoCode,           // a country without an ISO code
    IsoCode,
  };
  struct Country {
    Outcome outcome;
    std::string_view iso_code;  // IsoCode only; points into the database
  };
  // country: what the database says of `address`.
  Country country(const common::IpAddr& address) const;

 private:
  explicit CountryReader(std::unique_ptr<common::MmdbFile> file) : file_(std::move(file)) {}
  std::unique_ptr<common::MmdbFile> file_;
};

struct FallbackFilter {
  bool geoip = false;
  std::string geoip_code;
  std::shared_ptr<const CountryReader> country_reader;
  std::vector<common::IpNet> ipcidr;
  trie::DomainTrie<std::monostate> domain;
};

// matches_fallback_domain: the name is on the filter's domain list.
bool matches_fallback_domain(const FallbackFilter& filter, std::string_view name);

// fallback_filter_rejects: true when the answer's addresses send the lookup
// to the fallback nameservers: any address in an ipcidr network, or, with
// geoip on and a database present, any address whose country is known and
// is not the geoip code (a country without ISO code counts as foreign).
bool fallback_filter_rejects(const FallbackFilter& filter, std::span<const common::IpAddr> addresses);

}  // namespace vesk::dns
