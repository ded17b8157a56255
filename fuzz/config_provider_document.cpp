// A downloaded proxy-provider document on arbitrary bytes: reading its node
// list never crashes; a list that reads passes the ECH settings check in
// lenient mode whenever it passes in strict mode, and reading is
// deterministic.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/ech_dns.hpp"
#include "config/proxy_provider_load.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto nodes = vesk::config::read_provider_nodes(text);
  auto again = vesk::config::read_provider_nodes(text);
  if (nodes.has_value() != again.has_value()) std::abort();
  if (!nodes) {
    if (nodes.error() != again.error()) std::abort();
    return 0;
  }
  if (*nodes != *again) std::abort();
  if (vesk::config::check_ech_opts(*nodes, /*strict=*/true) && !vesk::config::check_ech_opts(*nodes, false))
    std::abort();
  return 0;
}
