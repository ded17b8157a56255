// The configuration document reader on arbitrary bytes: no crash, memory
// bounded by the reader's caps, and a document that reads once reads the same
// again. Trees the YAML reader returns never nest deeper than its limit.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/yaml/reader.hpp"
#include "config/raw_config_reader.hpp"

namespace {

std::size_t depth(const vesk::config::yaml::Value& v) {
  std::size_t d = 0;
  for (const auto& item : v.items()) d = std::max(d, depth(item));
  for (const auto& e : v.entries()) d = std::max({d, depth(e.key), depth(e.value)});
  return v.is_scalar() ? 0 : d + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = vesk::config::parse_raw_config(text);
  auto second = vesk::config::parse_raw_config(text);
  if (first.has_value() != second.has_value()) std::abort();
  if (first ? !(*first == *second) : !(first.error() == second.error())) std::abort();

  if (auto tree = vesk::config::yaml::read_document(text)) {
    if (depth(*tree) > vesk::config::yaml::kYamlMaxDepth) std::abort();
  }
  return 0;
}
