/*
 * Finds the first existing geosite file, reads it whole and turns its bytes into an in-memory
 * database, taking either the .mrs or the .dat format. The header probe picks the reader: an error
 * saying the format is wrong sends the bytes to the protobuf reader, while other header errors end
 * the load. Both readers lower-case category names before testing them against the wanted set, and
 * both finish with a closing step once the categories are in. A reader that fails may leave the
 * database half filled, so the loader drops it and returns null.
 */
#include "rules/geosite_loader.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/bytes/byte_reader.hpp"
#include "common/config_dir.hpp"
#include "common/log.hpp"
#include "common/read_file_bounded.hpp"
#include "common/utf8.hpp"
#include "rules/mrs_reader.hpp"
#include "rules/mrs_stream.hpp"

namespace vesk::rules {
namespace {

constexpr std::string_view kLogTarget = "vesk_rules::geosite";
constexpr std::string_view kDatLogTarget = "vesk_rules::geosite_dat";

void ascii_lower_in_place(std::string& s) noexcept {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// A null set means no filter. The lookup is exact, so `name` must already be lower case.
bool is_wanted(const std::unordered_set<std::string>* wanted, const std::string& name) {
  return wanted == nullptr || wanted->contains(name);
}

// ---- The protobuf wire format, as far as the .dat file needs it ----------

enum class WireType : std::uint8_t { Varint = 0, Fixed64 = 1, Len = 2, Fixed32 = 5 };

// next_field writes just the member that fits the wire type and leaves the other as an earlier
// field set it, so test `type` before reading `varint` or `bytes`. `bytes` is a view and holds no
// copy.
struct PbField {
  std::uint64_t number = 0;
  WireType type = WireType::Varint;
  std::uint64_t varint = 0;                 // for Varint
  std::span<const std::uint8_t> bytes;      // for Len
};

// next_field reads one field; false on any structural fault (cut field,
// varint over 10 bytes, a length past the bytes left, another wire type).
bool next_field(common::ByteReader& r, PbField& f) {
  std::uint64_t key = 0;
  if (!r.read_varint(key)) return false;
  // The low three bits are the wire type and the rest is the field number: key 0x12 (18) gives
  // number 2 and type 2, a length-delimited field.
  f.number = key >> 3;
  switch (key & 7) {
    case 0:
      f.type = WireType::Varint;
      return static_cast<bool>(r.read_varint(f.varint));
    case 1:
      f.type = WireType::Fixed64;
      return static_cast<bool>(r.skip(8));
    case 2: {
      f.type = WireType::Len;
      std::uint64_t len = 0;
      // The length is compared as 64 bits before the cast below, so a huge value cannot shrink to
      // a small one where size_t is 32 bits.
      if (!r.read_varint(len) || len > r.remaining()) return false;
      return static_cast<bool>(r.read_bytes(static_cast<std::size_t>(len), f.bytes));
    }
    case 5:
      f.type = WireType::Fixed32;
      return static_cast<bool>(r.skip(4));
    default:
      return false;
  }
}

bool utf8_text(std::span<const std::uint8_t> b, std::string& out) {
  out.assign(reinterpret_cast<const char*>(b.data()), b.size());
  return common::is_valid_utf8(out);
}

struct DatDomain {
  std::uint64_t type = 0;  // absent: keyword
  std::optional<std::string> value;
  std::vector<std::string> attributes;
};

// `key_out` is left as it was when no usable key turns up; parse_domain passes an empty string and
// takes a still empty one as no attribute.
bool parse_attribute(std::span<const std::uint8_t> bytes, std::string& key_out) {
  common::ByteReader r(bytes);
  PbField f;
  while (!r.empty()) {
    if (!next_field(r, f)) return false;
    if (f.number != 1 || f.type != WireType::Len) continue;
    std::string key;
    if (!utf8_text(f.bytes, key)) return false;
    key = std::string(common::trim_unicode_space(key));
    ascii_lower_in_place(key);
    if (!key.empty()) key_out = std::move(key);  // the last non-empty key counts
  }
  return true;
}

// A repeated type or value field replaces the earlier one, while attributes pile up in file order.
// Other fields are ignored; a structural fault or bad UTF-8 fails the entry and with it the whole
// read.
bool parse_domain(std::span<const std::uint8_t> bytes, DatDomain& d) {
  common::ByteReader r(bytes);
  PbField f;
  while (!r.empty()) {
    if (!next_field(r, f)) return false;
    if (f.number == 1 && f.type == WireType::Varint) {
      d.type = f.varint;
    } else if (f.number == 2 && f.type == WireType::Len) {
      std::string v;
      if (!utf8_text(f.bytes, v)) return false;
      ascii_lower_in_place(v);
      d.value = std::move(v);
    } else if (f.number == 3 && f.type == WireType::Len) {
      std::string key;
      if (!parse_attribute(f.bytes, key)) return false;
      if (!key.empty()) d.attributes.push_back(std::move(key));
    }
  }
  return true;
}

enum : std::uint64_t { kKeyword = 0, kRegex = 1, kSubdomains = 2, kFull = 3 };

// The regex budget of each category, for the length of one read.
using RegexBudgets = std::map<std::string, RegexBudget, std::less<>>;

// add_dat_domain adds one entry to `category`, creating its three parts.
void add_dat_domain(GeositeDb& db, const std::string& category, const DatDomain& d,
                    RegexBudgets& budgets, GeositeDatSkips& skips) {
  auto& trie = db.domains[category];
  auto& keywords = db.keywords[category];
  auto& regexes = db.regexes[category];
  auto& count = db.counts[category];
  const std::string& v = *d.value;
  bool added = false;
  switch (d.type) {
    case kKeyword:
      keywords.push_back(v);
      added = true;
      break;
    case kRegex: {
      // The budget lives across the whole read, so patterns from separate site lists with the same
      // code draw on one budget. `news` and `news@ads` have a budget each.
      auto budget = budgets.find(category);
      if (budget == budgets.end())
        budget = budgets.emplace(category, RegexBudget(geosite_regex_owner(category))).first;
      auto re = budget->second.compile(v);
      if (re) {
        regexes.push_back(std::move(*re));
        added = true;
      } else if (re.error().kind == RegexError::Kind::OverBudget) {
        GeositeDatSkips::OverBudget& over = skips.over_budget[category];
        ++over.count;
        over.text = std::move(re.error().text);
      } else {
        ++skips.invalid_regexes;
      }
      break;
    }
    case kSubdomains: {
      // Both inserts must run, so their results are stored first; `||` over the calls themselves
      // would skip the second. `example.com` stores `example.com` and `+.example.com`, yet the
      // entry counts once.
      const bool exact = trie::domain_trie_insert_pattern(trie, v, {});
      const bool subs = trie::domain_trie_insert_pattern(trie, "+." + v, {});
      added = exact || subs;
      break;
    }
    case kFull:
      added = trie::domain_trie_insert_pattern(trie, v, {});
      break;
    default:
      break;
  }
  if (added) ++count;
}

}  // namespace

// The order is a ranking, because load_geosite stops at the first path that exists: .mrs goes
// before .dat, and the config directory before the working directory.
std::vector<std::filesystem::path> geosite_search_paths() {
  const std::filesystem::path dir = common::resolve_config_dir();
  return {dir / "geosite.mrs", dir / "geosite.dat", std::filesystem::path("./vesk/geosite.mrs"),
          std::filesystem::path("./vesk/geosite.dat")};
}

std::expected<void, std::string> read_geosite_mrs(std::span<const std::uint8_t> bytes,
                                                  const std::unordered_set<std::string>* wanted,
                                                  GeositeDb& db) {
  auto fail = [](const MrsError& e) {
    return std::unexpected(fmt::format("geosite: mrs parse error: {}", e.text()));
  };
  auto header = read_geosite_mrs_header(bytes);
  if (!header) return fail(header.error());
  if (header->type != 0)
    return std::unexpected(fmt::format("geosite: mrs header type {} is not 'domain' (expected 0)",
                                       header->type));
  MrsStream s(header->body);
  if (auto o = s.open(); !o) return fail(o.error());

  GeositeCategoryBuilder builder(db, wanted);
  std::uint32_t categories = 0;
  if (auto r = s.read_u32(MrsField::CategoryCount, categories); !r) return fail(r.error());
  std::string name;
  std::string domain;
  for (std::uint32_t c = 0; c < categories; ++c) {
    std::uint16_t name_len = 0;
    if (auto r = s.read_u16(MrsField::CategoryNameLen, name_len, false); !r) return fail(r.error());
    if (auto r = s.read_text(MrsField::CategoryName, name_len, name); !r) return fail(r.error());
    ascii_lower_in_place(name);
    const bool keep = builder.category(name);
    std::uint32_t domains = 0;
    if (auto r = s.read_u32(MrsField::DomainCount, domains); !r) return fail(r.error());
    for (std::uint32_t d = 0; d < domains; ++d) {
      std::uint16_t len = 0;
      if (auto r = s.read_u16(MrsField::DomainLen, len, false); !r) return fail(r.error());
      // An unwanted domain still has to be consumed, since the next length or category name
      // follows straight after its bytes.
      if (!keep) {
        if (auto r = s.skip(MrsField::Domain, len); !r) return fail(r.error());
        continue;
      }
      if (auto r = s.read_text(MrsField::Domain, len, domain); !r) return fail(r.error());
      builder.domain(domain);
    }
  }
  builder.finish();
  return {};
}

// Walks two levels of fields: the file's site lists, then each list's code and entries. Empty
// input is valid and gives zero skips. On a structural fault `db` keeps what earlier lists added
// and is not sealed, so the caller must discard it.
std::expected<GeositeDatSkips, std::monostate> read_geosite_dat(
    std::span<const std::uint8_t> bytes, const std::unordered_set<std::string>* wanted,
    GeositeDb& db) {
  const auto structural = std::unexpected(std::monostate{});
  GeositeDatSkips skips;
  RegexBudgets budgets;
  common::ByteReader file(bytes);
  PbField f;
  std::vector<std::span<const std::uint8_t>> domains;
  while (!file.empty()) {
    if (!next_field(file, f)) return structural;
    if (f.number != 1 || f.type != WireType::Len) continue;
    // One site list: its code, and its domain entries held unparsed.
    common::ByteReader site(f.bytes);
    std::optional<std::string> code;
    // The code may come after the entries, so they wait here as views until it is known.
    domains.clear();
    PbField sf;
    while (!site.empty()) {
      if (!next_field(site, sf)) return structural;
      if (sf.number == 1 && sf.type == WireType::Len) {
        std::string c;
        if (!utf8_text(sf.bytes, c)) return structural;
        ascii_lower_in_place(c);
        code = std::move(c);
      } else if (sf.number == 2 && sf.type == WireType::Len) {
        domains.push_back(sf.bytes);
      }
    }
    // A list without a code is dropped. Entries of dropped lists are not parsed, so a fault inside
    // one goes unnoticed, while a broken field at list level still fails the file.
    if (!code || !is_wanted(wanted, *code)) continue;
    for (const auto raw : domains) {
      DatDomain d;
      if (!parse_domain(raw, d)) return structural;
      if (!d.value || d.value->empty()) {
        ++skips.empty_values;
        continue;
      }
      // The entry goes into the plain category and again into one per attribute: code `news` with
      // attributes `ads` and `cn` fills `news`, `news@ads` and `news@cn`. An invalid regex in it
      // is then counted three times, whereas an empty value counts once.
      add_dat_domain(db, *code, d, budgets, skips);
      for (const std::string& attr : d.attributes)
        add_dat_domain(db, fmt::format("{}@{}", *code, attr), d, budgets, skips);
    }
  }
  geosite_seal(db);
  return skips;
}

GeositeDbPtr load_geosite(std::span<const std::filesystem::path> candidates,
                          const std::unordered_set<std::string>* wanted, std::size_t max_file_bytes) {
  const std::filesystem::path* found = nullptr;
  for (const auto& c : candidates) {
    // With an error code exists() reports failure without throwing; a path that cannot be examined
    // counts as absent and the search goes on.
    std::error_code ec;
    if (std::filesystem::exists(c, ec)) {
      found = &c;
      break;
    }
  }
  if (found == nullptr) {
    std::string list;
    for (const auto& c : candidates) list += (list.empty() ? "" : ", ") + c.string();
    VESK_WARN(kLogTarget,
              "geosite DB not found in any of the discovery paths; GEOSITE rules will not match. "
              "Place a geosite.mrs or geosite.dat file at one of: {}",
              list);
    return nullptr;
  }
  const std::string path = found->string();
  auto fail = [&](const std::string& error) -> GeositeDbPtr {
    VESK_LOG_FIELDS(common::log::Level::Error, kLogTarget,
                    fmt::format("failed to load geosite DB: {}", error), {"path", path});
    return nullptr;
  };

  auto bytes = common::read_file_bounded(*found, max_file_bytes);
  if (!bytes) return fail(fmt::format("geosite: file I/O error: {}", bytes.error().message()));

  auto db = std::make_shared<GeositeDb>();
  const auto header = read_geosite_mrs_header(*bytes);
  // Only WrongFormat lets the bytes be tried as .dat. With another header error the bytes still go
  // to read_geosite_mrs, which reads the header again and reports that error instead of a
  // misleading .dat message.
  if (header || header.error().kind() != MrsErrorKind::WrongFormat) {
    if (auto r = read_geosite_mrs(*bytes, wanted, *db); !r) return fail(r.error());
    return db;
  }

  auto skips = read_geosite_dat(*bytes, wanted, *db);
  if (!skips) {
    VESK_LOG_FIELDS(common::log::Level::Error, kDatLogTarget,
                    fmt::format("geosite file at {} is neither a valid .mrs nor a parseable V2Ray .dat", path),
                    {"path", path});
    return nullptr;
  }
  if (skips->empty_values > 0)
    VESK_WARN(kDatLogTarget, "geosite.dat: skipped {} empty-value entries", skips->empty_values);
  if (skips->invalid_regexes > 0)
    VESK_WARN(kDatLogTarget, "geosite.dat: skipped {} invalid regex patterns", skips->invalid_regexes);
  for (const auto& [category, over] : skips->over_budget)
    VESK_WARN(kDatLogTarget, "geosite.dat: skipped {} regex patterns: {}", over.count, over.text);
  return db;
}

}  // namespace vesk::rules
