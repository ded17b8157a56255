#include "rules/geo_index.hpp"

#include "rules/geo_index_build.hpp"

namespace vesk::rules {

IpSetPtr country_index_lookup(const CountryIndex& index, std::string_view code) {
  // The index holds codes by their key: upper case, cut to 8 characters.
  if (const auto it = index.find(country_code_key_text(country_code_key(code))); it != index.end()) return it->second;
  return std::make_shared<const IpSet>();
}

IpSetPtr asn_index_lookup(const AsnIndex& index, std::uint32_t number) {
  if (const auto it = index.find(number); it != index.end()) return it->second;
  return std::make_shared<const IpSet>();
}

}  // namespace vesk::rules
