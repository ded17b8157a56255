// Own-layout ".mrs" files from the fuzzer: no crash, no read past the
// input, and every set built answers a few lookups. The first byte picks
// the configured behaviour and strictness; the rest is the file, with the
// magic and header forced so the body decoder is reached.
#include <cstdint>
#include <span>
#include <vector>

#include "rules/mrs_reader.hpp"

using namespace vesk;
using namespace vesk::rules;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto behavior = static_cast<RuleSetBehavior>(data[0] % 3);
  const bool strict = (data[0] & 0x80) != 0;
  std::vector<std::uint8_t> file{'M', 'R', 'S', '!', 1, static_cast<std::uint8_t>(data[0] % 3), 0, 0, 0, 0};
  file.insert(file.end(), data + 1, data + size);
  const GeodataIndexes indexes;
  auto set = read_mrs_rule_set(file, behavior, indexes, strict);
  if (set) {
    common::Metadata m;
    m.host = "a.example.com";
    m.destinationIP = *common::parse_ip_addr("10.1.2.3");
    (void)(*set)->matches(m);
    (void)(*set)->matches_domain("example.com");
  }
  return 0;
}
