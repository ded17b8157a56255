// V2Ray geosite .dat bytes from the fuzzer through the protobuf reader:
// no crash, no read past the input; a loaded database answers a lookup.
#include <cstdint>
#include <span>

#include "rules/geosite_loader.hpp"

using namespace vesk::rules;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  GeositeDb db;
  if (read_geosite_dat(std::span(data, size), nullptr, db)) {
    for (const auto& [name, _] : db.counts) (void)geosite_match(db, name, "a.example.com");
  }
  return 0;
}
