#include "rules/geo_index.hpp"

namespace vesk::rules {

IpSetPtr country_index_lookup(const CountryIndex& index, std::string_view code) {
  std::string upper(code);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (const auto it = index.find(upper); it != index.end()) return it->second;
  return std::make_shared<const IpSet>();
}

IpSetPtr asn_index_lookup(const AsnIndex& index, std::uint32_t number) {
  if (const auto it = index.find(number); it != index.end()) return it->second;
  return std::make_shared<const IpSet>();
}

}  // namespace vesk::rules
