// `lumbra`-layout ".mrs" content from the fuzzer, compressed here so that
// the fuzzer works on the decoded structure (header, word arrays, labels,
// ranges): no crash, the walk ends, and caps hold. The first byte picks
// the configured behaviour.
#include <cstdint>
#include <vector>

#include <zstd.h>

#include "rules/mrs_reader.hpp"

using namespace vesk;
using namespace vesk::rules;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto behavior = static_cast<RuleSetBehavior>(data[0] % 2);
  std::vector<std::uint8_t> frame(ZSTD_compressBound(size - 1));
  const std::size_t n = ZSTD_compress(frame.data(), frame.size(), data + 1, size - 1, 1);
  if (ZSTD_isError(n)) return 0;
  frame.resize(n);
  const GeodataIndexes indexes;
  auto set = read_mrs_rule_set(frame, behavior, indexes, /*strict=*/false);
  if (set) {
    common::Metadata m;
    m.host = "a.example.com";
    m.destinationIP = *common::parse_ip_addr("10.1.2.3");
    (void)(*set)->matches(m);
  }
  return 0;
}
