// Parses the input as a fake-IP snapshot file. A file that parses must come
// back unchanged through a write and a second read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dns/fake_ip_snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = vesk::dns::parse_snapshot(text);
  if (!parsed) return 0;
  auto again = vesk::dns::parse_snapshot(vesk::dns::serialize_snapshot(*parsed));
  if (!again || again->entries != parsed->entries || again->offset != parsed->offset ||
      again->cycle != parsed->cycle)
    std::abort();
  return 0;
}
