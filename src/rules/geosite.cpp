/*
 * Fills a GeositeDb and decides whether a host belongs to the categories a spec names. The builder
 * gathers one category and stores it at finish, while the geosite_add functions write straight
 * into the maps and leave the tries for geosite_seal. For matching, a spec is split into keys,
 * each key is resolved to a stored name, and the name to pointers to its domains, keywords and
 * regexes. GeositeQuery keeps these pointers, so repeated matches skip the splitting and
 * resolving.
 */
#include "rules/geosite.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/ascii_case.hpp"
#include "common/unicode_text.hpp"

namespace vesk::rules {
namespace {

bool has_ascii_capital(std::string_view s) noexcept {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Scans the whole map, because its order is case-sensitive and find would miss a name in other
// case. The result points at the map's own key.
template <class V>
const std::string* find_ignoring_case(const CategoryMap<V>& map, std::string_view key) {
  for (const auto& [name, _] : map)
    if (common::equals_ignore_ascii_case(name, key)) return &name;
  return nullptr;
}

template <class V>
V& entry(CategoryMap<V>& map, std::string_view name) {
  // Looked up by view first, so a string is built only for a new category.
  auto it = map.find(name);
  if (it == map.end()) it = map.emplace(std::string(name), V{}).first;
  return it->second;
}

}  // namespace

std::string geosite_regex_owner(std::string_view category) {
  return fmt::format("geosite category '{}'", category);
}

// --- category builder ---

bool GeositeCategoryBuilder::category(std::string_view name) {
  // Must come first: starting a new category would otherwise discard the current one unstored. It
  // also leaves current_ empty, which is what makes domain and regex ignore the entries of an
  // unwanted name.
  finish();
  if (wanted_ != nullptr && !wanted_->contains(std::string(name))) return false;
  current_.emplace(Current{.name = std::string(name),
                           .trie = {},
                           .regexes = {},
                           .regex_budget = RegexBudget(geosite_regex_owner(name)),
                           .count = 0});
  return true;
}

void GeositeCategoryBuilder::domain(std::string_view pattern) {
  if (!current_) return;
  if (trie::domain_trie_insert_pattern(current_->trie, pattern, {})) ++current_->count;
}

void GeositeCategoryBuilder::regex(std::string_view pattern) {
  if (!current_) return;
  if (auto re = current_->regex_budget.compile(pattern)) {
    current_->regexes.push_back(std::move(*re));
    ++current_->count;
  }
}

// The next category call triggers this, but nothing does after the last one, so the reader has to
// call it at the end.
void GeositeCategoryBuilder::finish() {
  if (!current_) return;
  // Taken out before sealing, so that if the seal throws, no category is current and nothing of
  // this one was stored.
  Current done = std::move(*current_);
  current_.reset();
  trie::domain_trie_seal(done.trie);
  // Stored even when no pattern was accepted, so an empty category still resolves by name.
  db_.domains.insert_or_assign(done.name, std::move(done.trie));
  db_.counts.insert_or_assign(done.name, done.count);
  if (!done.regexes.empty())
    db_.regexes.insert_or_assign(std::move(done.name), std::move(done.regexes));
  else
    db_.regexes.erase(done.name);  // the later category replaces the earlier one whole
}

// --- helpers for readers in any order ---

bool geosite_add_domain(GeositeDb& db, std::string_view category, std::string_view pattern) {
  // The category is created before the insert, so a refused pattern still leaves its name in
  // domains, though it adds nothing to counts.
  const bool added = trie::domain_trie_insert_pattern(entry(db.domains, category), pattern, {});
  if (added) ++entry(db.counts, category);
  return added;
}

void geosite_add_keyword(GeositeDb& db, std::string_view category, std::string_view keyword) {
  entry(db.keywords, category).emplace_back(keyword);
  ++entry(db.counts, category);
}

bool geosite_add_regex(GeositeDb& db, std::string_view category, std::string_view pattern, RegexBudget& budget) {
  // Compiled before the maps are touched, so a failed pattern creates no category.
  auto re = budget.compile(pattern);
  if (!re) return false;
  entry(db.regexes, category).push_back(std::move(*re));
  ++entry(db.counts, category);
  return true;
}

void geosite_seal(GeositeDb& db) {
  for (auto& [_, trie] : db.domains) trie::domain_trie_seal(trie);
}

// --- specs and matching ---

std::vector<std::string> GeositeSpec::keys() const {
  if (attributes.empty()) return {category};
  std::vector<std::string> out;
  out.reserve(attributes.size());
  for (const std::string& a : attributes) out.push_back(fmt::format("{}@{}", category, a));
  return out;
}

GeositeSpec parse_geosite_spec(std::string_view spec) {
  spec = common::trim_white_space(spec);
  GeositeSpec out;
  // "Foo @Ads@@x" gives category "Foo" and attributes "ads" and "x", hence the keys "Foo@ads" and
  // "Foo@x". The category keeps its case here; geosite_resolve_key deals with it.
  std::size_t at = spec.find('@');
  out.category = std::string(common::trim_white_space(spec.substr(0, at)));
  while (at != std::string_view::npos) {
    spec.remove_prefix(at + 1);
    at = spec.find('@');
    const std::string_view piece = common::trim_white_space(spec.substr(0, at));
    // The position of the next "@" is already updated, so skipping an empty piece still advances
    // the loop.
    if (piece.empty()) continue;
    std::string attr(piece);
    for (char& c : attr) c = common::ascii_lower(c);
    out.attributes.push_back(std::move(attr));
  }
  return out;
}

std::optional<std::string_view> geosite_resolve_key(const GeositeDb& db, std::string_view key) {
  // The case rule works one way: "CN" finds a stored "cn", but "cn" does not find a stored "CN".
  if (!has_ascii_capital(key)) {
    // This result views the caller's key, while the ones below view names in the database, so the
    // key must outlive its use.
    if (db.domains.contains(key) || db.keywords.contains(key) || db.regexes.contains(key))
      return key;
    return std::nullopt;
  }
  if (const std::string* n = find_ignoring_case(db.domains, key)) return *n;
  if (const std::string* n = find_ignoring_case(db.keywords, key)) return *n;
  if (const std::string* n = find_ignoring_case(db.regexes, key)) return *n;
  return std::nullopt;
}

// The pointers refer to values inside the maps and hold only while those entries exist.
GeositeCategory geosite_category(const GeositeDb& db, std::string_view name) {
  GeositeCategory c;
  if (auto it = db.domains.find(name); it != db.domains.end()) c.domains = &it->second;
  if (auto it = db.keywords.find(name); it != db.keywords.end()) c.keywords = &it->second;
  if (auto it = db.regexes.find(name); it != db.regexes.end()) c.regexes = &it->second;
  return c;
}

bool geosite_category_matches(const GeositeCategory& category, std::string_view host) noexcept {
  if (category.domains != nullptr && trie::domain_trie_search(*category.domains, host) != nullptr)
    return true;
  if (category.keywords != nullptr)
    for (const std::string& k : *category.keywords)
      if (host.find(k) != std::string_view::npos) return true;
  if (category.regexes != nullptr)
    for (const RegexPtr& re : *category.regexes)
      if (regex_search(*re, host)) return true;
  return false;
}

bool geosite_match(const GeositeDb& db, std::string_view spec, std::string_view host) {
  return GeositeQuery(db, spec).matches(host);
}

std::optional<std::vector<std::string>> geosite_resolve(const GeositeDb& db,
                                                       std::string_view spec) {
  const GeositeSpec parsed = parse_geosite_spec(spec);
  // Tested before the keys are built, because "@ads" would otherwise yield the key "@ads".
  if (parsed.category.empty()) return std::nullopt;
  std::vector<std::string> names;
  for (const std::string& key : parsed.keys()) {
    const auto name = geosite_resolve_key(db, key);
    if (!name) return std::nullopt;
    names.emplace_back(*name);
  }
  return names;
}

GeositeQuery::GeositeQuery(const GeositeDb& db, std::string_view spec) {
  for (const std::string& key : parse_geosite_spec(spec).keys()) {
    const auto name = geosite_resolve_key(db, key);
    if (!name) {
      // One unresolved key voids the spec: the parts found so far are dropped and resolved_ stays
      // false.
      categories_.clear();
      return;
    }
    categories_.push_back(geosite_category(db, *name));
  }
  resolved_ = !categories_.empty();
}

bool GeositeQuery::matches(std::string_view host) const noexcept {
  // Needed because the loop below would accept every host when there are no categories.
  if (!resolved_) return false;
  for (const GeositeCategory& c : categories_)
    if (!geosite_category_matches(c, host)) return false;
  return true;
}

}  // namespace vesk::rules
