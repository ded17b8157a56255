// ".mrs" rule-set fixtures: own-layout files around bodies compressed by the
// zstd command-line tool, and `lumbra` contents written by the Python
// generator in tests/rules/fixtures (an encoder apart from our reader).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/byte_files.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace vesk::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes u16_be(std::size_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }

// mrs_strings: an own-layout body of length-prefixed string entries.
inline Bytes mrs_strings(std::initializer_list<std::string_view> entries) {
  Bytes out;
  for (auto e : entries) out = out + u16_be(e.size()) + text_bytes(e);
  return out;
}

// own_mrs: the own layout's header (count field 7) before a compressed body.
inline Bytes own_mrs(std::uint8_t type, const Bytes& compressed_body, std::uint8_t version = 1) {
  return text_bytes("MRS!") + Bytes{version, type, 0, 0, 0, 7} + compressed_body;
}

// lumbra_content runs the fixture generator; `args` are its arguments
// ("domain ENTRY...", "ipcidr FROM-TO...", options before the kind).
inline Bytes lumbra_content(const std::vector<std::string>& args) {
  TempDir dir;
  const std::string out = (dir / "content").string();
  std::vector<std::string> cmd{"python3", VESK_SOURCE_DIR "/tests/rules/fixtures/make_lumbra.py", "--out", out};
  cmd.insert(cmd.end(), args.begin(), args.end());
  EXPECT_EQ(run_command(cmd), 0);
  return read_file_bytes(out);
}

}  // namespace vesk::test
