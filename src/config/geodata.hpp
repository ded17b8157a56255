// The "geodata" settings and the geodata step of every configuration build:
// the rule texts are scanned for GEOIP, IP-ASN and GEOSITE references, and
// only what they reference is read from the country, ASN and geosite
// databases into GeodataIndexes.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mmdb_file.hpp"
#include "config/raw_config.hpp"
#include "rules/geo_index.hpp"

namespace vesk::config {

inline constexpr std::uint32_t kDefaultGeodataIntervalHours = 24;
inline constexpr std::uint32_t kMaxGeodataIntervalHours = 87'600;

struct GeoDataConfig {
  std::string mmdb_url;
  std::string asn_url;
  std::string geosite_url;
  // As written; a relative path is not joined to anything here.
  std::optional<std::filesystem::path> mmdb_path;
  std::optional<std::filesystem::path> asn_path;
  std::optional<std::filesystem::path> geosite_path;
  std::uint32_t auto_update_interval_hours = kDefaultGeodataIntervalHours;
  bool auto_update = false;
  bool operator==(const GeoDataConfig&) const = default;
};

// The built-in download locations (build settings: VESK_GEODATA_*_URL); empty
// unless the build sets them.
struct GeodataUrls {
  std::string mmdb;
  std::string asn;
  std::string geosite;
};
const GeodataUrls& default_geodata_urls() noexcept;

// build_geodata_config resolves the section: defaults for what is absent,
// warnings (target vesk_config::geodata) for the unsupported keys that hold
// a value and for an interval above the ceiling (then clamped). Fails only
// for an interval of 0.
ConfigResult<GeoDataConfig> build_geodata_config(const std::optional<RawGeoDataConfig>& raw);

// <configuration directory>/Country.mmdb and .../GeoLite2-ASN.mmdb.
std::filesystem::path default_country_mmdb_path();
std::filesystem::path default_asn_mmdb_path();

// geodata_download_path: where a missing database may be downloaded. The
// default path is always allowed. A configured path (as written, relative to
// the working directory like every read of it) must lie inside `home_dir`,
// lexically and through symlinks; otherwise the error "geodata path '{}'
// escapes the home directory '{}'" (with " via a symlink"), or, when
// SKIP_SAFE_PATH_CHECK allows it, a warning (target vesk_config::safe_path)
// and the path. Reading a configured database from anywhere stays allowed.
ConfigResult<std::filesystem::path> geodata_download_path(const std::optional<std::filesystem::path>& configured,
                                                          const std::filesystem::path& default_path,
                                                          const std::filesystem::path& home_dir);

// Fetched rule-provider payloads by provider name.
using RuleProviderPayloads = RawMap<std::vector<std::uint8_t>>;

// collect_rule_texts: the lines of "rules", of every "sub-rules" block, of
// every inline provider "payload" (all as written), then of every fetched
// payload of a configured provider that is not binary (zstd or "MRS!"
// magic): decoded as UTF-8 with invalid sequences replaced, trimmed, empty
// and "#" lines left out. The lines are views into `raw` and into the
// result's own decoded payloads: valid while both live (moving the result
// keeps them valid).
struct RuleTexts {
  std::vector<std::string_view> lines;
  std::deque<std::string> decoded;
};
RuleTexts collect_rule_texts(const RawConfig& raw, const RuleProviderPayloads& payloads);

// The line, trimmed, is not empty, is not a "#" comment, and holds a match
// of the kind's scan pattern (case-insensitive, anywhere in the line).
bool rule_references_geoip(std::string_view line);
bool rule_references_asn(std::string_view line);
bool rule_references_geosite(std::string_view line);

// nameserver_policy_uses_geosite: a "dns" section has a "nameserver-policy"
// key that expands to a pattern beginning with "geosite:" (any ASCII case).
bool nameserver_policy_uses_geosite(const RawConfig& raw);

// open_mmdb maps the database at `path` and logs "Loaded {kind} database
// from {path} (mmap)"; the error names the kind, the path, the rule line
// that needs it and the reader's message, on three lines. `kind` is
// "GeoIP" or "GeoLite2-ASN". Blocking.
std::expected<std::unique_ptr<common::MmdbFile>, std::string> open_mmdb(const std::filesystem::path& path,
                                                                      std::string_view kind,
                                                                      std::string_view rule_line);

// build_geodata_indexes: the GeoIP, ASN and geosite steps in this order; the
// first failing step fails the build. With `test_mode`, a referenced
// country or ASN database that does not exist gives a present, empty index.
// Blocking: run it on the blocking pool.
ConfigResult<rules::GeodataIndexes> build_geodata_indexes(const RawConfig& raw, const GeoDataConfig& geodata,
                                                          const RuleProviderPayloads& payloads, bool test_mode);
// The same, in the process's configuration-test mode.
ConfigResult<rules::GeodataIndexes> build_geodata_indexes(const RawConfig& raw, const GeoDataConfig& geodata,
                                                          const RuleProviderPayloads& payloads);

// load_geodata_indexes: build_geodata_config of the "geodata" section, then
// build_geodata_indexes. Blocking.
ConfigResult<rules::GeodataIndexes> load_geodata_indexes(const RawConfig& raw, const RuleProviderPayloads& payloads);

}  // namespace vesk::config
