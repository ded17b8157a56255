// MaxMind database bytes from the fuzzer through the search-tree walk and
// both index builds: no crash, no hang (the visit budget bounds a tree whose
// nodes share children), no read past the mapping.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/mmdb_file.hpp"
#include "rules/geo_index_build.hpp"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto db = common::MmdbFile::open_bytes(std::span(data, size));
  if (!db) return 0;
  static const std::vector<std::string> kCodes{"CN", "US"};
  static const std::vector<std::uint32_t> kNumbers{13335, 15169};
  (void)rules::build_country_index(**db, kCodes);
  (void)rules::build_asn_index(**db, kNumbers);
  return 0;
}
