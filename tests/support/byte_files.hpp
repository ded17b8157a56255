// Whole-file byte reads and writes for fixtures, fixture bodies compressed
// by the zstd command-line tool (an encoder apart from ours), and the two
// helpers that binary fixtures are spelled with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace vesk::test {

// text_bytes: the bytes of `s`.
inline std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// operator+ joins two byte vectors; a test takes it with `using test::operator+`.
inline std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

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
