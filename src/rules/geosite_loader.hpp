// Loading the geosite database from geosite.mrs or a V2Ray geosite .dat
// file, for the wanted categories only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "rules/geosite.hpp"

namespace vesk::rules {

// kMaxGeositeFileBytes: the largest geosite file read, the downloader's cap
// on a body. The file is read whole; its .mrs body is further capped when it
// decompresses.
inline constexpr std::size_t kMaxGeositeFileBytes = 268'435'456;

// geosite_search_paths: <config dir>/geosite.mrs, <config dir>/geosite.dat,
// ./vesk/geosite.mrs, ./vesk/geosite.dat.
std::vector<std::filesystem::path> geosite_search_paths();

// load_geosite reads the first candidate that exists (later ones are never
// tried, even when that one fails) and keeps the categories in `wanted`
// (lower-case names; null keeps every category). A file over
// `max_file_bytes` is not read ("geosite: file I/O error: file exceeds {}
// bytes"). Never fails to its caller: problems are logged (targets
// vesk_rules::geosite and vesk_rules::geosite_dat) and give null. Blocking.
GeositeDbPtr load_geosite(std::span<const std::filesystem::path> candidates,
                          const std::unordered_set<std::string>* wanted,
                          std::size_t max_file_bytes = kMaxGeositeFileBytes);

// The readers behind load_geosite, over the file's bytes; `db` is filled.
// read_geosite_mrs: the error is the loader's text ("geosite: mrs parse
// error: mrs: ..." or the header-type text).
// read_geosite_mrs: the error is the text without the "geosite: " framing
// the loader adds ("mrs: ..." or the header-type text).
std::expected<void, std::string> read_geosite_mrs(std::span<const std::uint8_t> bytes,
                                                  const std::unordered_set<std::string>* wanted,
                                                  GeositeDb& db);

// GeositeDatSkips: entries a .dat file held that were not loaded.
struct GeositeDatSkips {
  std::uint64_t empty_values = 0;
  std::uint64_t invalid_regexes = 0;
  // Patterns past their category's regex budget, by category: how many,
  // and the budget's text.
  struct OverBudget {
    std::uint64_t count = 0;
    std::string text;
  };
  std::map<std::string, OverBudget, std::less<>> over_budget;
};
// read_geosite_dat: false for a structural failure (the whole file is then
// abandoned).
std::expected<GeositeDatSkips, std::monostate> read_geosite_dat(
    std::span<const std::uint8_t> bytes, const std::unordered_set<std::string>* wanted,
    GeositeDb& db);

}  // namespace vesk::rules
