/*
 * Resolves the geodata settings, then loads the databases that the configuration's rules call for.
 * Rule lines from the raw configuration and from fetched text payloads are gathered once as views,
 * and the country, ASN and geosite steps each scan that same list. A step first looks for one
 * reference and returns a null index if there is none, so an unused database is not opened;
 * otherwise it collects the referenced codes, numbers or categories and passes them on as a filter
 * for the load. The country and ASN steps can fail the build, while the geosite step has no error
 * result. The gathered texts must outlive the scans.
 */
#include "config/geodata.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/config_dir.hpp"
#include "common/log.hpp"
#include "common/short_text.hpp"
#include "common/unicode_text.hpp"
#include "config/nameserver_policy_key.hpp"
#include "config/safe_path.hpp"
#include "config/test_mode.hpp"
#include "platform/proc_owner.hpp"
#include "rules/geo_index_build.hpp"
#include "rules/geosite_loader.hpp"

#ifndef VESK_GEODATA_MMDB_URL
#error "VESK_GEODATA_MMDB_URL is set by the build"
#endif

namespace vesk::config {
namespace {

constexpr std::string_view kGeodataTarget = "vesk_config::geodata";
constexpr std::array<std::uint8_t, 4> kZstdMagic{0x28, 0xB5, 0x2F, 0xFD};
constexpr std::string_view kMrsMagic = "MRS!";

// The three scan patterns, compiled on first use and shared, each with the
// keyword every match holds (upper case).
struct ScanPattern {
  RE2 re;
  // Must be upper case and begin with a letter: lacks_keyword changes the case of the line alone
  // before comparing.
  std::string_view keyword;
};
struct ScanPatterns {
  // "SRC-IP-ASN,13335" captures "13335". The keyword leaves out "SRC-" because that prefix is
  // optional in a match.
  ScanPattern asn{RE2(R"((?i)\b(?:SRC-)?IP-ASN\s*,\s*(\d+))"), "IP-ASN"};
  ScanPattern geoip{RE2(R"((?i)\bGEOIP\s*,\s*([A-Za-z0-9]+))"), "GEOIP"};
  // "GEOSITE,google@ads" captures "google"; the "@" attributes are matched but stay outside the
  // capture.
  ScanPattern geosite{RE2(R"((?i)\bGEOSITE\s*,\s*([A-Za-z0-9_!\-]+)(?:@[A-Za-z0-9_!\-]+)*)"), "GEOSITE"};
};

const ScanPatterns& patterns() {
  // Initialised once, even with concurrent first calls, and not freed, so the returned reference
  // stays valid through static destruction.
  static const ScanPatterns* const p = [] {
    auto* made = new ScanPatterns();
    // The texts are constant: a failure here is a fault of this file.
    if (!made->asn.re.ok()) throw std::logic_error("compile IP-ASN scan regex");
    if (!made->geoip.re.ok()) throw std::logic_error("compile GEOIP scan regex");
    if (!made->geosite.re.ok()) throw std::logic_error("compile GEOSITE scan regex");
    return made;
  }();
  return *p;
}

// A line that may hold references: trimmed, not empty, not a comment.
std::optional<std::string_view> scannable(std::string_view line) {
  const std::string_view t = common::trim_white_space(line);
  if (t.empty() || t.front() == '#') return std::nullopt;
  return t;
}

// lacks_keyword: `line` is all ASCII and holds `keyword` in no mix of
// cases, so the pattern cannot match it; most rule lines are passed over
// without running the expression. Case-blind matching also folds the Kelvin
// sign and the long s into 'k' and 's', so any other byte leaves the answer
// to the expression.
//
// Every start-up runs this over each rule line for three keywords, twice,
// so it reads eight bytes at a time: their bits are or-ed together for the
// ASCII test, and a byte equal to the keyword's first letter (in either
// case: each keyword starts with a letter) is found with a word-wide zero
// test. That test may also flag a byte next to a true match, never miss
// one; each flagged place is compared in full.
bool lacks_keyword(std::string_view line, std::string_view keyword) {
  const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  constexpr std::uint64_t kCase = 0x2020202020202020ull;
  // Setting bit 0x20 lower-cases a letter: 'I' (0x49) becomes 'i' (0x69). The multiplication below
  // then copies that byte into all eight positions of the word.
  const auto first = static_cast<unsigned char>(keyword.front() | 0x20);
  const std::uint64_t want = kOnes * first;
  std::uint64_t seen = 0;
  bool found = false;
  // Compares the whole keyword at offset i, reading from the line and not from the current word,
  // so a keyword may run across a word boundary or into the tail. Callers pass i below
  // line.size(), so the subtraction cannot wrap; too short a remainder is no match.
  const auto compare_at = [&](std::size_t i) {
    if (found || line.size() - i < keyword.size()) return;
    std::size_t n = 0;
    while (n < keyword.size() && upper(line[i + n]) == keyword[n]) ++n;
    found = n == keyword.size();
  };
  std::size_t i = 0;
  for (; i + 8 <= line.size(); i += 8) {
    std::uint64_t word;
    // memcpy makes the load valid at an unaligned address.
    std::memcpy(&word, line.data() + i, sizeof word);
    seen |= word;
    // A byte equal to the first letter in either case becomes zero. Setting the case bit also
    // makes a few other characters look alike, which the full comparison sorts out.
    const std::uint64_t x = (word | kCase) ^ want;
    // Subtracting one from a zero byte sets its high bit, and the masks keep just such bits. With
    // little-endian loads the lowest bit belongs to the earliest byte: a hit in byte 2 is bit 23,
    // and 23 / 8 is 2. hits &= hits - 1 then clears that bit and moves on to the next.
    for (std::uint64_t hits = (x - kOnes) & ~x & kHigh; hits != 0; hits &= hits - 1)
      compare_at(i + static_cast<std::size_t>(std::countr_zero(hits)) / 8);
  }
  // Handles the up to seven bytes left after the last full word, and the whole line when it is
  // shorter than eight.
  for (; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    seen |= c;
    if ((c | 0x20) == first) compare_at(i);
  }
  // A non-ASCII byte gives false even when the keyword was not found, which sends the line to the
  // expression.
  return (seen & kHigh) == 0 && !found;
}

bool references(const ScanPattern& p, std::string_view line) {
  const auto t = scannable(line);
  // The order matters for cost: the expression runs last, on lines that passed both cheaper tests.
  return t && !lacks_keyword(*t, p.keyword) && RE2::PartialMatch(*t, p.re);
}

// for_each_capture calls f with capture 1 of every match of `p` in every
// scannable line.
template <class F>
void for_each_capture(const ScanPattern& p, std::span<const std::string_view> lines, F&& f) {
  for (const std::string_view line : lines) {
    const auto t = scannable(line);
    if (!t || lacks_keyword(*t, p.keyword)) continue;
    // FindAndConsume moves input past each match, so one line can give several captures:
    // "AND,((GEOIP,cn),(GEOIP,us))" gives "cn", then "us". A capture is a view into the rule line,
    // so a callback that keeps it must copy it.
    re2::StringPiece input(t->data(), t->size());
    re2::StringPiece capture;
    while (RE2::FindAndConsume(&input, p.re, &capture)) f(std::string_view(capture.data(), capture.size()));
  }
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out;
  common::push_ascii_lowercase(out, s);
  return out;
}

bool is_binary_payload(std::span<const std::uint8_t> bytes) {
  // Keeps both four-byte comparisons inside the buffer; a shorter payload counts as text.
  if (bytes.size() < 4) return false;
  return std::equal(kZstdMagic.begin(), kZstdMagic.end(), bytes.begin()) ||
         std::equal(kMrsMagic.begin(), kMrsMagic.end(), bytes.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Returns the line itself, not a flag, because open_mmdb quotes it in its error as the rule that
// needs the database.
std::optional<std::string_view> first_reference(std::span<const std::string_view> lines,
                                                bool (*test)(std::string_view)) {
  for (const std::string_view l : lines)
    if (test(l)) return l;
  return std::nullopt;
}

bool file_exists(const std::filesystem::path& p) {
  // The error_code overload does not throw; a path that cannot be checked counts as missing.
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// The steps below answer: nothing referenced (absent), an index, or an error.
template <class Index>
using StepResult = ConfigResult<std::shared_ptr<const Index>>;

StepResult<rules::CountryIndex> geoip_step(std::span<const std::string_view> lines, const GeoDataConfig& g,
                                           bool test_mode) {
  const auto line = first_reference(lines, rule_references_geoip);
  // A null pointer inside a successful result means "not referenced", which differs from the
  // present but empty index returned in test mode.
  if (!line) return nullptr;
  const std::filesystem::path path = g.mmdb_path.value_or(default_country_mmdb_path());
  // Test mode excuses a missing file alone: one that exists but cannot be opened still fails
  // below.
  if (test_mode && !file_exists(path)) return std::make_shared<const rules::CountryIndex>();
  auto db = open_mmdb(path, "GeoIP", *line);
  if (!db) return std::unexpected(ConfigError{std::move(db.error())});

  // Codes are upper-cased before insertion, so "cn" and "CN" become one entry, and the set yields
  // a sorted allowlist without duplicates.
  std::set<std::string> codes;
  for_each_capture(patterns().geoip, lines, [&](std::string_view c) { codes.insert(ascii_upper(c)); });
  const std::vector<std::string> allowlist(codes.begin(), codes.end());
  auto index = rules::build_country_index(**db, allowlist);
  if (!index) return std::unexpected(ConfigError{fmt::format("failed to build GeoIP country index: {}", index.error())});
  return std::make_shared<const rules::CountryIndex>(std::move(*index));
}

StepResult<rules::AsnIndex> asn_step(std::span<const std::string_view> lines, const GeoDataConfig& g, bool test_mode) {
  const auto line = first_reference(lines, rule_references_asn);
  if (!line) return nullptr;
  const std::filesystem::path path = g.asn_path.value_or(default_asn_mmdb_path());
  if (test_mode && !file_exists(path)) return std::make_shared<const rules::AsnIndex>();
  auto db = open_mmdb(path, "GeoLite2-ASN", *line);
  if (!db) return std::unexpected(ConfigError{std::move(db.error())});

  std::set<std::uint32_t> numbers;
  for_each_capture(patterns().asn, lines, [&](std::string_view c) {
    // The pattern allows digits of any length, so 4294967296 overflows 32 bits and is skipped. Its
    // line still counted as a reference above, so the database is opened even if no number is
    // left.
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(c.data(), c.data() + c.size(), n);
    if (ec == std::errc() && end == c.data() + c.size()) numbers.insert(n);  // too large: no reference
  });
  const std::vector<std::uint32_t> allowlist(numbers.begin(), numbers.end());
  auto index = rules::build_asn_index(**db, allowlist);
  if (!index) return std::unexpected(ConfigError{fmt::format("failed to build ASN index: {}", index.error())});
  return std::make_shared<const rules::AsnIndex>(std::move(*index));
}

// Each pattern of every "nameserver-policy" key, as expanded.
template <class F>
void for_each_policy_pattern(const RawConfig& raw, F&& f) {
  // Without a policy section f is not called, so callers need no check of their own.
  if (!raw.dns || !raw.dns->nameserver_policy) return;
  for (const auto& [key, value] : *raw.dns->nameserver_policy)
    for (const std::string& p : parse_nameserver_policy_key(key)) f(p);
}

constexpr std::string_view kGeositePolicyPrefix = "geosite:";

rules::GeositeDbPtr geosite_step(const RawConfig& raw, std::span<const std::string_view> lines, const GeoDataConfig& g) {
  // Either source is enough: a policy key can call for the database when no rule does.
  if (!first_reference(lines, rule_references_geosite) && !nameserver_policy_uses_geosite(raw)) return nullptr;
  std::unordered_set<std::string> categories;
  for_each_capture(patterns().geosite, lines, [&](std::string_view c) { categories.insert(ascii_lower(c)); });
  for_each_policy_pattern(raw, [&](const std::string& p) {
    // Lower-casing first makes the prefix test case-blind and matches the form used for rule
    // categories: "GeoSite:Google@ads" adds "google".
    const std::string lower = ascii_lower(p);
    if (!lower.starts_with(kGeositePolicyPrefix)) return;
    std::string_view rest = std::string_view(lower).substr(kGeositePolicyPrefix.size());
    // Without an "@", find gives npos and substr keeps the whole rest. A name that is empty after
    // trimming adds no category.
    rest = common::trim_white_space(rest.substr(0, rest.find('@')));
    if (!rest.empty()) categories.emplace(rest);
  });
  VESK_INFO(kGeodataTarget, "Loading geosite database for {} referenced categories", categories.size());
  // A configured path replaces the search list instead of being put in front of it, so there is no
  // fallback to the usual places.
  const std::vector<std::filesystem::path> candidates =
      g.geosite_path ? std::vector<std::filesystem::path>{*g.geosite_path} : rules::geosite_search_paths();
  // A null database is returned like an unreferenced one: the build goes on, and just the "Loaded"
  // message is left out.
  rules::GeositeDbPtr db = rules::load_geosite(candidates, &categories);
  if (db) VESK_INFO(kGeodataTarget, "Loaded geosite database");
  return db;
}

// A key that is present with a value other than null.
bool has_value(const std::optional<yaml::Value>& v) { return v && !(v->kind() == yaml::Kind::Null && !v->has_tag()); }

}  // namespace

const GeodataUrls& default_geodata_urls() noexcept {
  static const GeodataUrls urls{VESK_GEODATA_MMDB_URL, VESK_GEODATA_ASN_URL, VESK_GEODATA_GEOSITE_URL};
  return urls;
}

ConfigResult<GeoDataConfig> build_geodata_config(const std::optional<RawGeoDataConfig>& raw) {
  const GeodataUrls& urls = default_geodata_urls();
  // Filled by position, so the order here must follow the members of GeoDataConfig: three URLs,
  // three paths, the interval, the update flag.
  GeoDataConfig out{urls.mmdb, urls.asn, urls.geosite, {}, {}, {}, kDefaultGeodataIntervalHours, false};
  if (!raw) return out;

  // Holds pointers, so the raw values are neither copied nor moved; raw outlives the table.
  const std::array<std::pair<std::string_view, const std::optional<yaml::Value>*>, 3> unsupported{{
      {"geodata-mode", &raw->geodata_mode},
      {"geodata-loader", &raw->geodata_loader},
      {"geoip-matcher", &raw->geoip_matcher},
  }};
  for (const auto& [key, value] : unsupported)
    if (has_value(*value))
      VESK_WARN(kGeodataTarget,
                "geodata.{}: field is not supported in vesk and will be ignored (upstream: config); remove it to "
                "suppress this warning",
                key);

  if (raw->auto_update_interval) {
    const std::uint32_t hours = *raw->auto_update_interval;
    // Zero is an error, but too large a value is lowered: 87601 becomes 87600 with a warning.
    if (hours == 0)
      return std::unexpected(ConfigError{"geodata.auto-update-interval must be at least 1 hour (got 0)"});
    if (hours > kMaxGeodataIntervalHours) {
      VESK_WARN(kGeodataTarget, "geodata.auto-update-interval {}h exceeds the {}h ceiling; clamped", hours,
                kMaxGeodataIntervalHours);
      out.auto_update_interval_hours = kMaxGeodataIntervalHours;
    } else {
      out.auto_update_interval_hours = hours;
    }
  }
  // A path left out stays empty here; the loading steps choose the default location later.
  if (raw->mmdb_path) out.mmdb_path = *raw->mmdb_path;
  if (raw->asn_path) out.asn_path = *raw->asn_path;
  if (raw->geosite_path) out.geosite_path = *raw->geosite_path;
  // The URLs are overridden one by one, so setting one keeps the built-in values of the others.
  if (raw->url) {
    if (raw->url->mmdb) out.mmdb_url = *raw->url->mmdb;
    if (raw->url->asn) out.asn_url = *raw->url->asn;
    if (raw->url->geosite) out.geosite_url = *raw->url->geosite;
  }
  out.auto_update = raw->auto_update;
  return out;
}

std::filesystem::path default_country_mmdb_path() { return common::resolve_config_dir() / "Country.mmdb"; }
std::filesystem::path default_asn_mmdb_path() { return common::resolve_config_dir() / "GeoLite2-ASN.mmdb"; }

ConfigResult<std::filesystem::path> geodata_download_path(const std::optional<std::filesystem::path>& configured,
                                                          const std::filesystem::path& default_path,
                                                          const std::filesystem::path& home_dir) {
  if (!configured) return default_path;
  return check_home_write_path("geodata", *configured, home_dir);
}

RuleTexts collect_rule_texts(const RawConfig& raw, const RuleProviderPayloads& payloads) {
  RuleTexts out;
  // Stores views, not copies, of the strings in raw.
  const auto add = [&](const auto& lines) { out.lines.insert(out.lines.end(), lines.begin(), lines.end()); };
  if (raw.rules) add(*raw.rules);
  if (raw.sub_rules)
    for (const auto& [name, block] : *raw.sub_rules) add(block);
  // Fetched payloads belong to configured providers, so without that section there is nothing more
  // to add.
  if (!raw.rule_providers) return out;
  for (const auto& [name, provider] : *raw.rule_providers)
    if (provider.payload) add(*provider.payload);
  for (const auto& [name, bytes] : payloads) {
    if (!raw.rule_providers->contains(name) || is_binary_payload(bytes)) continue;
    // The deque is what keeps earlier views valid: adding at its end does not move existing
    // strings, while a growing vector would move them and leave views of short strings dangling.
    std::string_view rest = out.decoded.emplace_back(
        platform::lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      const std::string_view line = common::trim_white_space(rest.substr(0, nl));
      if (!line.empty() && line.front() != '#') out.lines.push_back(line);
      // Needed to stop after a last line without a newline: npos + 1 wraps to 0, so remove_prefix
      // would drop nothing and the loop would repeat that line forever.
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  return out;
}

bool rule_references_geoip(std::string_view line) { return references(patterns().geoip, line); }
bool rule_references_asn(std::string_view line) { return references(patterns().asn, line); }
bool rule_references_geosite(std::string_view line) { return references(patterns().geosite, line); }

bool nameserver_policy_uses_geosite(const RawConfig& raw) {
  bool found = false;
  for_each_policy_pattern(raw, [&](const std::string& p) {
    // Taking substr from 0 is valid for a pattern shorter than the prefix; it simply compares
    // unequal. Once found is true, later patterns skip the comparison.
    found = found || ascii_lower(p.substr(0, kGeositePolicyPrefix.size())) == kGeositePolicyPrefix;
  });
  return found;
}

std::expected<std::unique_ptr<common::MmdbFile>, std::string> open_mmdb(const std::filesystem::path& path,
                                                                      std::string_view kind,
                                                                      std::string_view rule_line) {
  auto db = common::MmdbFile::open_mmap(path.string());
  if (!db)
    return std::unexpected(fmt::format("Failed to load {} database at {}\n  required by rule: {}\n  underlying error: {}",
                                       kind, path.string(), common::trim_white_space(rule_line), db.error()));
  VESK_INFO(kGeodataTarget, "Loaded {} database from {} (mmap)", kind, path.string());
  return db;
}

ConfigResult<rules::GeodataIndexes> build_geodata_indexes(const RawConfig& raw, const GeoDataConfig& geodata,
                                                          const RuleProviderPayloads& payloads, bool test_mode) {
  const RuleTexts texts = collect_rule_texts(raw, payloads);
  // A view of the vector in texts, which therefore has to stay in scope until the last step is
  // done.
  const std::span<const std::string_view> lines = texts.lines;
  rules::GeodataIndexes out;
  auto country = geoip_step(lines, geodata, test_mode);
  // Returning here means a country failure is reported before the ASN and geosite databases are
  // tried.
  if (!country) return std::unexpected(std::move(country.error()));
  out.country = std::move(*country);
  auto asn = asn_step(lines, geodata, test_mode);
  if (!asn) return std::unexpected(std::move(asn.error()));
  out.asn = std::move(*asn);
  out.geosite = geosite_step(raw, lines, geodata);
  return out;
}

ConfigResult<rules::GeodataIndexes> build_geodata_indexes(const RawConfig& raw, const GeoDataConfig& geodata,
                                                          const RuleProviderPayloads& payloads) {
  return build_geodata_indexes(raw, geodata, payloads, config_test_mode());
}

ConfigResult<rules::GeodataIndexes> load_geodata_indexes(const RawConfig& raw, const RuleProviderPayloads& payloads) {
  // Settings are resolved first, so an interval of 0 fails the load before a database is opened,
  // even if no rule needs one.
  auto geodata = build_geodata_config(raw.geodata);
  if (!geodata) return std::unexpected(std::move(geodata.error()));
  return build_geodata_indexes(raw, *geodata, payloads);
}

}  // namespace vesk::config
