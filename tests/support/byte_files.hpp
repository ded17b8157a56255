// Whole-file byte reads and writes for fixtures, and fixture bodies
// compressed by the zstd command-line tool (an encoder apart from ours).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace vesk::test {

inline std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline void write_file_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline std::vector<std::uint8_t> zstd_compress(const std::vector<std::uint8_t>& raw) {
  TempDir dir;
  write_file_bytes(dir / "in", raw);
  EXPECT_EQ(run_command({"zstd", "-q", "-f", (dir / "in").string(), "-o", (dir / "out").string()}), 0);
  return read_file_bytes(dir / "out");
}

}  // namespace vesk::test
