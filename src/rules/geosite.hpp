// GeositeDb: the loaded geosite categories, and how a GEOSITE value
// ("category" or "category@attribute@...") names and matches them.
//
// The database is filled once by a geosite reader, through
// GeositeCategoryBuilder (readers that deliver one category at a time) or
// the geosite_add_* helpers (readers that add entries to any category in
// any order, then call geosite_seal), and is then shared read-only: every
// lookup below may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "rules/geo_index.hpp"
#include "rules/regex.hpp"
#include "trie/domain_trie.hpp"

namespace vesk::rules {

using DomainSet = trie::DomainTrie<std::monostate>;

// Maps by category name ("cn", "google@ads"). Ordered, so that resolving a
// key by ASCII case is deterministic (the byte-wise smallest equal name).
template <class V>
using CategoryMap = std::map<std::string, V, std::less<>>;

struct GeositeDb {
  CategoryMap<DomainSet> domains;
  CategoryMap<std::vector<std::string>> keywords;
  CategoryMap<std::vector<RegexPtr>> regexes;
  // Entries accepted per category, of every type.
  CategoryMap<std::uint64_t> counts;
};

using GeositeDbPtr = std::shared_ptr<const GeositeDb>;

// GeositeCategoryBuilder: fills `db` from the events of a reader that
// delivers categories one after another. `db` and `wanted` are borrowed and
// must outlive the builder.
class GeositeCategoryBuilder {
 public:
  // `wanted`: the category names to keep; null keeps every category.
  explicit GeositeCategoryBuilder(GeositeDb& db,
                                  const std::unordered_set<std::string>* wanted = nullptr)
      : db_(db), wanted_(wanted) {}

  // category finishes the current category (see finish) and starts `name`.
  // Returns false when `name` is not wanted: its entries are then ignored.
  bool category(std::string_view name);
  // domain inserts one pattern ("a.com", "+.a.com", "*.a.com", ".a.com")
  // into the current category and counts it when something was inserted.
  void domain(std::string_view pattern);
  // regex compiles `pattern` into the current category's list, within the
  // category's regex budget, and counts it; a pattern that does not compile
  // or fit is dropped without a message.
  void regex(std::string_view pattern);
  // finish seals the current category's trie and stores it with its count,
  // replacing an earlier category of the same name. Nothing when no
  // category is current. Throws std::length_error past the trie's limits.
  void finish();

 private:
  struct Current {
    std::string name;
    DomainSet trie;
    std::vector<RegexPtr> regexes;
    RegexBudget regex_budget;
    std::uint64_t count = 0;
  };
  GeositeDb& db_;
  const std::unordered_set<std::string>* wanted_;
  std::optional<Current> current_;
};

// Helpers for readers that add to categories in any order. Each creates the
// category's entry in its map when missing and counts what it added.
// geosite_add_domain: inserts the pattern; false when nothing was inserted.
bool geosite_add_domain(GeositeDb& db, std::string_view category, std::string_view pattern);
// geosite_add_keyword appends the keyword.
void geosite_add_keyword(GeositeDb& db, std::string_view category, std::string_view keyword);
// geosite_add_regex compiles the pattern within `budget` (the category's:
// see geosite_regex_owner) and appends it; false (nothing added) when it
// does not compile or fit.
bool geosite_add_regex(GeositeDb& db, std::string_view category, std::string_view pattern, RegexBudget& budget);
// geosite_seal seals every category's trie.
void geosite_seal(GeositeDb& db);

// geosite_regex_owner: how a category's regex budget names it: "geosite
// category '{}'". Every category has a budget of its own; its patterns are
// compiled as written (unanchored search, case-sensitive).
std::string geosite_regex_owner(std::string_view category);

// GeositeSpec: a spec split at "@". `category` and the attributes are
// trimmed; attributes are ASCII lower-cased and empty ones dropped. With
// attributes the spec stands for one key "category@attribute" each, without
// for the key "category".
struct GeositeSpec {
  std::string category;
  std::vector<std::string> attributes;
  std::vector<std::string> keys() const;
};
GeositeSpec parse_geosite_spec(std::string_view spec);

// GeositeCategory: the entries of one resolved key; null parts are absent.
// Borrows from the database.
struct GeositeCategory {
  const DomainSet* domains = nullptr;
  const std::vector<std::string>* keywords = nullptr;
  const std::vector<RegexPtr>* regexes = nullptr;
};

// geosite_resolve_key: a key without ASCII capitals is used as it is; one
// with capitals becomes the first name equal to it ignoring ASCII case in
// `domains`, then `keywords`, then `regexes`. Nothing when the resolved name
// is in none of the three maps.
std::optional<std::string_view> geosite_resolve_key(const GeositeDb& db, std::string_view key);
// geosite_category: the entries stored under a resolved name.
GeositeCategory geosite_category(const GeositeDb& db, std::string_view name);

// geosite_category_matches: the trie finds the host, or a keyword occurs in
// it (case-sensitive substring), or a regex finds a match in it
// (unanchored). Allocates nothing.
bool geosite_category_matches(const GeositeCategory& category, std::string_view host) noexcept;

// geosite_match: the host matches every key of the spec; an unresolved key
// does not match.
bool geosite_match(const GeositeDb& db, std::string_view spec, std::string_view host);

// geosite_resolve: the resolved names the spec stands for; nothing when the
// category is empty or any key does not resolve.
std::optional<std::vector<std::string>> geosite_resolve(const GeositeDb& db,
                                                       std::string_view spec);

// GeositeQuery: a spec resolved once against a database, for matching many
// hosts without lookups or allocation. Borrows from the database: keep the
// database alive as long as the query.
class GeositeQuery {
 public:
  // Resolves `spec`; an unresolved key leaves a query that never matches.
  GeositeQuery(const GeositeDb& db, std::string_view spec);
  bool resolved() const noexcept { return resolved_; }
  bool matches(std::string_view host) const noexcept;

 private:
  std::vector<GeositeCategory> categories_;
  bool resolved_ = false;
};

}  // namespace vesk::rules
