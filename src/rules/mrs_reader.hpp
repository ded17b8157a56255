// Reading ".mrs" binary rule sets into the same sets text entries build.
//
// Two layouts:
// - own: "MRS!", version 1, a type byte (0 domain, 1 ipcidr, 2 classical),
//   a 32-bit field, then one zstd stream of entries, decoded as it is read;
// - `lumbra`: one zstd frame holding a succinct domain set or a list of IP
//   ranges, decoded whole.
// Every size read from the file meets a named cap before memory is
// committed. Entries go through the rule-set feeders, so strict and lenient
// loading behave as they do for text.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "rules/geo_index.hpp"
#include "rules/mrs_error.hpp"
#include "rules/rule_set.hpp"

namespace vesk::rules {

// Limits of the format. Fuzz targets lower the byte and entry caps by a
// right shift (set_mrs_cap_shift) so that each input stays quick; the
// shift is 0 otherwise.
namespace detail {
inline std::atomic<unsigned> mrs_cap_shift{0};
}
inline void set_mrs_cap_shift(unsigned shift) noexcept {
  detail::mrs_cap_shift.store(shift, std::memory_order_relaxed);
}
// Decompressed bytes read from either layout.
inline std::uint64_t mrs_max_decompressed() noexcept {
  return std::uint64_t{268435456} >> detail::mrs_cap_shift.load(std::memory_order_relaxed);
}
// `lumbra` layout: networks made from ranges, and domain members.
inline std::uint64_t mrs_max_output_entries() noexcept {
  return std::uint64_t{4194304} >> detail::mrs_cap_shift.load(std::memory_order_relaxed);
}
// `lumbra` layout: bytes of member text in total.
inline std::uint64_t mrs_max_member_bytes() noexcept {
  return std::uint64_t{268435456} >> detail::mrs_cap_shift.load(std::memory_order_relaxed);
}
// `lumbra` layout: depth of the domain tree.
inline constexpr std::size_t kMrsMaxDepth = 4096;

// The own layout's magic, and the zstd frame magic that starts a `lumbra`
// file.
inline constexpr std::string_view kMrsMagic = "MRS!";
inline constexpr std::uint8_t kZstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};

// is_mrs_payload: at least 4 bytes starting with "MRS!" or the zstd magic.
bool is_mrs_payload(std::span<const std::uint8_t> bytes) noexcept;

// MrsHeader: the own layout's fixed header. `body` borrows from the bytes.
struct MrsHeader {
  std::uint8_t type = 0;
  std::uint32_t count = 0;
  std::span<const std::uint8_t> body;
};

// read_geosite_mrs_header checks the magic ("wrong format"), the length
// ("truncated header at offset 4") and the version. The type byte is
// returned unchecked: rule sets and geosite files each check their own.
std::expected<MrsHeader, MrsError> read_geosite_mrs_header(std::span<const std::uint8_t> bytes);

// read_mrs_rule_set reads either layout (a zstd magic selects `lumbra`;
// anything else gets the own header check) into a set of `behavior`.
// With `strict`, the first entry error is remembered, the rest of the file
// is still read for format errors, and that entry error is the result;
// otherwise bad entries are logged and skipped. The error is the text.
// `name` as for RuleSetBuilder.
std::expected<RuleSetMatcherPtr, std::string> read_mrs_rule_set(std::span<const std::uint8_t> bytes,
                                                                RuleSetBehavior behavior,
                                                                const GeodataIndexes& indexes,
                                                                bool strict, std::string_view name = {});

}  // namespace vesk::rules
