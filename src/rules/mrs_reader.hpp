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

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "rules/geo_index.hpp"
#include "rules/mrs_error.hpp"
#include "rules/rule_set.hpp"

namespace vesk::rules {

// Limits of the format. A fuzzing build may lower them.
#ifndef VESK_MRS_CAP_SHIFT
#define VESK_MRS_CAP_SHIFT 0
#endif
// Decompressed bytes read from either layout.
inline constexpr std::uint64_t kMrsMaxDecompressed = std::uint64_t{268435456} >> VESK_MRS_CAP_SHIFT;
// `lumbra` layout: networks made from ranges, and domain members.
inline constexpr std::uint64_t kMrsMaxOutputEntries = std::uint64_t{4194304} >> VESK_MRS_CAP_SHIFT;
// `lumbra` layout: bytes of member text in total.
inline constexpr std::uint64_t kMrsMaxMemberBytes = std::uint64_t{268435456} >> VESK_MRS_CAP_SHIFT;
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
