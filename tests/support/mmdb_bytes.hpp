// mmdb_bytes: a MaxMind DB built byte by byte, for search trees that no
// writer would produce (shared children, trees deeper than the address,
// records pointing past the data section). Every data record is the same
// {"country": {"iso_code": "CN"}} map at data offset 0.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::test {

// Record values that point at the one data record, or nowhere.
inline std::uint32_t mmdb_data_record(std::uint32_t node_count) { return node_count + 16; }
inline std::uint32_t mmdb_empty_record(std::uint32_t node_count) { return node_count; }

// mmdb_bytes: a 24-bit-record database of `ip_version` whose node i holds
// nodes[i] = {left, right}.
inline std::vector<std::uint8_t> mmdb_bytes(int ip_version,
                                            const std::vector<std::pair<std::uint32_t, std::uint32_t>>& nodes) {
  std::vector<std::uint8_t> out;
  auto u24 = [&](std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  };
  for (const auto& [l, r] : nodes) {
    u24(l);
    u24(r);
  }
  out.insert(out.end(), 16, 0);  // data section separator
  auto str = [&](std::string_view s) {
    out.push_back(static_cast<std::uint8_t>(0x40 | s.size()));  // utf8_string, short length
    out.insert(out.end(), s.begin(), s.end());
  };
  auto map = [&](std::uint8_t entries) { out.push_back(static_cast<std::uint8_t>(0xE0 | entries)); };
  auto u16 = [&](std::uint16_t v) {
    out.push_back(0xA2);  // uint16, 2 bytes
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  };
  auto u32 = [&](std::uint32_t v) {
    out.push_back(0xC4);  // uint32, 4 bytes
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  };
  map(1);
  str("country");
  map(1);
  str("iso_code");
  str("CN");

  const std::string_view marker("\xAB\xCD\xEFMaxMind.com", 14);
  out.insert(out.end(), marker.begin(), marker.end());
  map(9);
  str("node_count");
  u32(static_cast<std::uint32_t>(nodes.size()));
  str("record_size");
  u16(24);
  str("ip_version");
  u16(static_cast<std::uint16_t>(ip_version));
  str("database_type");
  str("Test-Crafted");
  str("languages");
  out.push_back(0x00);  // array (extended type 11), 0 entries
  out.push_back(0x04);
  str("binary_format_major_version");
  u16(2);
  str("binary_format_minor_version");
  u16(0);
  str("description");
  map(0);
  str("build_epoch");
  out.push_back(0x08);  // uint64 (extended type 9), 8 bytes
  out.push_back(0x02);
  out.insert(out.end(), {0, 0, 0, 0, 0x65, 0, 0, 0});
  return out;
}

}  // namespace vesk::test
