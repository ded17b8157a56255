// ZstdReader: decodes a zstd stream held in memory on demand, handing out
// exactly the bytes asked for and counting them, so that a reader can cap
// what a small download inflates to. Concatenated frames decode as one
// stream; a frame cut short is a decoding error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/bytes/default_init_allocator.hpp"

namespace vesk::rules {

class ZstdReader {
 public:
  // Borrows `input`, which must outlive the reader.
  explicit ZstdReader(std::span<const std::uint8_t> input);
  ~ZstdReader();
  ZstdReader(const ZstdReader&) = delete;
  ZstdReader& operator=(const ZstdReader&) = delete;

  // open creates the decoder; the error is the library's text.
  std::expected<void, std::string> open();
  // read fills `out` as far as the stream goes: fewer bytes than asked
  // only at the end of the stream. The error is the library's text, or
  // "unexpected end of compressed data" for a cut frame.
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out);
  // skip discards up to `n` bytes through `scratch`; the count skipped.
  std::expected<std::size_t, std::string> skip(std::size_t n, std::span<std::uint8_t> scratch);
  // consumed: decoded bytes handed out so far.
  std::uint64_t consumed() const noexcept { return consumed_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint64_t consumed_ = 0;
};

// zstd_decompress_all decodes the whole input into memory, refusing to
// grow past `cap` bytes whatever the frames declare. Errors: the decoder's
// text, or "over cap" when the output would exceed `cap` (the caller names
// its own limit). `progress`, when given, sees all bytes decoded so far
// after each step of at most 1 MiB, while the newest are still in cache.
enum class DecompressAllError : std::uint8_t { Decoder, OverCap };
struct DecompressAllFailure {
  DecompressAllError kind;
  std::string text;
};
using DecodeProgress = std::function<void(std::span<const std::uint8_t>)>;
std::expected<common::UninitBytes, DecompressAllFailure> zstd_decompress_all(
    std::span<const std::uint8_t> input, std::uint64_t cap, const DecodeProgress& progress = {});

}  // namespace vesk::rules
