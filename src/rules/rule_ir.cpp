// build_rule_ir: the clean-up passes over the compiled entries, and the
// domain index.
#include "rules/rule_ir.hpp"

#include <algorithm>
#include <bit>
#include <deque>
#include <limits>
#include <map>
#include <memory_resource>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/short_text.hpp"
#include "common/unicode_text.hpp"
#include "platform/rule_platform.hpp"

namespace vesk::rules {
namespace {

constexpr std::string_view kRuleIrLogTarget = "vesk_tunnel::rule_ir";
constexpr std::string_view kDirect = "DIRECT";
constexpr std::uint64_t kMaxIndex = std::numeric_limits<std::uint32_t>::max();
// node_index of a DOMAIN or DOMAIN-SUFFIX entry whose node is not made yet.
constexpr std::uint32_t kNodeLater = std::numeric_limits<std::uint32_t>::max();

using common::log::Level;

std::string rule_ir_ascii_lower(std::string_view text) {
  std::string out;
  common::push_ascii_lowercase(out, text);
  return out;
}

bool has_ascii_capital(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// lower_payload: `payload` when it has no ASCII capital, else its lower-cased
// form, written into `buffer`.
std::string_view lower_payload(std::string_view payload, std::string& buffer) {
  if (!has_ascii_capital(payload)) return payload;
  buffer.clear();
  common::push_ascii_lowercase(buffer, payload);
  return buffer;
}

U128 address_value(const common::IpAddr& a) { return a.is_v4() ? U128{a.to_u32()} : ipv6_to_u128(a); }

void log_pruned(std::string_view message, std::size_t index, const Rule& rule) {
  VESK_LOG_FIELDS(Level::Info, kRuleIrLogTarget, message, {"index", std::to_string(index)},
                  {"rule_type", std::string(fmt_rule_type(rule.rule_type()))},
                  {"payload", std::string(rule.payload())}, {"adapter", *rule.target()});
}

std::string port_text(const ir::PortSet& s) {
  std::string out;
  for (const PortRange& r : s.ranges) {
    if (!out.empty()) out += ',';
    if (r.first == r.second)
      fmt::format_to(std::back_inserter(out), "{}", r.first);
    else
      fmt::format_to(std::back_inserter(out), "{}-{}", r.first, r.second);
  }
  return out;
}

// TextStore: the texts the clean-up tables key on. A text equal to the
// rule's own payload is a view of it (rules outlive the build); any other
// is copied once into storage whose elements never move.
class TextStore {
 public:
  std::string_view keep(std::string_view text, const Rule& rule) {
    if (text == rule.payload()) return rule.payload();
    return owned_.emplace_back(text);
  }
  std::string_view own(std::string text) { return owned_.emplace_back(std::move(text)); }

 private:
  std::deque<std::string> owned_;
};

// canonical_text: two conditions of one rule kind with equal texts match
// the same connections. Only for node codes 0 to 20.
std::string_view canonical_text(const IrNode& node, const Rule& rule, TextStore& store) {
  switch (node.kind()) {
    case IrNodeKind::DomainExact: return store.keep(std::get<ir::DomainExact>(node.value).text, rule);
    case IrNodeKind::DomainSuffix: return store.keep(std::get<ir::DomainSuffix>(node.value).text, rule);
    case IrNodeKind::DomainKeyword: return store.keep(std::get<ir::DomainKeyword>(node.value).text, rule);
    case IrNodeKind::DomainWildcard: return store.keep(rule_ir_ascii_lower(rule.payload()), rule);
    // Names compare exactly here, so lower-casing would merge rules that
    // match differently.
    case IrNodeKind::ProcessName:
      if constexpr (platform::kProcessNameIgnoresCase) return store.keep(rule_ir_ascii_lower(rule.payload()), rule);
      return rule.payload();
    case IrNodeKind::DomainRegex:
    case IrNodeKind::ProcessPath:
    case IrNodeKind::InName:
    case IrNodeKind::InUser:
    case IrNodeKind::Match:
      return rule.payload();
    case IrNodeKind::IpCidr: return store.own(std::get<ir::IpCidr>(node.value).net.to_string());
    case IrNodeKind::SrcPort: return store.own(port_text(std::get<ir::SrcPort>(node.value).ports));
    case IrNodeKind::DstPort: return store.own(port_text(std::get<ir::DstPort>(node.value).ports));
    case IrNodeKind::InPort: return store.own(port_text(std::get<ir::InPort>(node.value).ports));
    case IrNodeKind::Dscp: return store.own(std::to_string(std::get<ir::Dscp>(node.value).value));
    case IrNodeKind::Uid: return store.own(std::to_string(std::get<ir::Uid>(node.value).uid));
    case IrNodeKind::NetworkKind: return common::fmt_network(std::get<ir::NetworkKind>(node.value).network);
    case IrNodeKind::InType: {
      const InTypeFlags& f = std::get<ir::InType>(node.value).flags;
      return store.own(fmt::format("{}{}{}{}{}", int{f.http}, int{f.https}, int{f.socks5}, int{f.tproxy},
                                   int{f.inner}));
    }
    case IrNodeKind::GeoSite:
      return store.own(fmt::format("{}", fmt::join(std::get<ir::Boxed<ir::GeoSite>>(node.value)->names, ",")));
    case IrNodeKind::RuleSet:
      return store.own(fmt::format("{}", static_cast<const void*>(std::get<ir::RuleSet>(node.value).matcher.get())));
    case IrNodeKind::IpRangeSet: {
      const auto& n = std::get<ir::IpRangeSet>(node.value);
      return store.own(fmt::format("{}/{}", static_cast<const void*>(n.set.get()), static_cast<int>(n.side)));
    }
    default: return {};
  }
}

struct DuplicateKey {
  RuleType rule_type;
  bool needs_ip;
  bool needs_process;
  std::uint32_t adapter;
  std::string_view text;  // in a TextStore or a rule
  friend bool operator==(const DuplicateKey&, const DuplicateKey&) = default;
};

struct DuplicateKeyHash {
  std::size_t operator()(const DuplicateKey& k) const noexcept {
    std::size_t h = std::hash<std::string_view>{}(k.text);
    const std::size_t rest = (std::size_t{k.adapter} << 11) | (std::size_t{k.needs_ip} << 10) |
                             (std::size_t{k.needs_process} << 9) | static_cast<std::size_t>(k.rule_type);
    return h ^ (rest + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
  }
};

// FlatKeyTable: the clean-up pass's sets and maps. A list of 100,000 rules
// makes a few lookups per rule, and a node-based table pays a cache miss
// for the node and another for the key's text on each; here a slot holds
// a 32-bit piece of the hash beside the key's position, so a probe that
// does not match is decided inside the slot array. Keys and values sit in
// a vector of their own, in insertion order. Linear probing, at most half
// full.
template <class Key, class Value, class Hash>
class FlatKeyTable {
 public:
  explicit FlatKeyTable(std::pmr::memory_resource* r) : entries_(r), slots_(r) {}

  void reserve(std::size_t count) {
    entries_.reserve(count);
    if (count * 2 > slots_.size()) rehash(std::bit_ceil(std::max<std::size_t>(count * 2, 16)));
  }

  // find returns the value stored for `key`, or nullptr.
  const Value* find(const Key& key) const noexcept {
    if (slots_.empty()) return nullptr;
    const std::size_t h = Hash{}(key);
    for (std::size_t i = home(h);; i = (i + 1) & mask_) {
      const Slot s = slots_[i];
      if (s.index_plus_one == 0) return nullptr;
      if (s.tag == tag_of(h) && entries_[s.index_plus_one - 1].first == key)
        return &entries_[s.index_plus_one - 1].second;
    }
  }

  // try_emplace adds `key` with `value` unless present; returns the stored
  // value and whether it was added.
  std::pair<Value*, bool> try_emplace(const Key& key, Value value) {
    if ((entries_.size() + 1) * 2 > slots_.size()) rehash(std::max<std::size_t>(slots_.size() * 2, 16));
    const std::size_t h = Hash{}(key);
    std::size_t i = home(h);
    for (;; i = (i + 1) & mask_) {
      const Slot s = slots_[i];
      if (s.index_plus_one == 0) break;
      if (s.tag == tag_of(h) && entries_[s.index_plus_one - 1].first == key)
        return {&entries_[s.index_plus_one - 1].second, false};
    }
    entries_.emplace_back(key, std::move(value));
    slots_[i] = Slot{tag_of(h), static_cast<std::uint32_t>(entries_.size())};
    return {&entries_.back().second, true};
  }

 private:
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t index_plus_one = 0;  // 0: free
  };

  static std::uint32_t tag_of(std::size_t h) noexcept { return static_cast<std::uint32_t>(h >> 32); }
  // The hash is mixed once more: std::hash of a text is good in all bits,
  // but the key hashes above combine their parts with shifts.
  std::size_t home(std::size_t h) const noexcept {
    return static_cast<std::size_t>((h * 0x9e3779b97f4a7c15ull) >> shift_);
  }

  void rehash(std::size_t n) {
    slots_.assign(n, Slot{});
    mask_ = n - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(n));
    for (std::size_t e = 0; e < entries_.size(); ++e) {
      const std::size_t h = Hash{}(entries_[e].first);
      std::size_t i = home(h);
      while (slots_[i].index_plus_one != 0) i = (i + 1) & mask_;
      slots_[i] = Slot{tag_of(h), static_cast<std::uint32_t>(e + 1)};
    }
  }

  std::pmr::vector<std::pair<Key, Value>> entries_;
  std::pmr::vector<Slot> slots_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
};

// Shadowing: the domain rules kept so far, by text, with the adapter index
// recorded last for that text.
class DomainTables {
 public:
  explicit DomainTables(std::pmr::memory_resource* r) : suffixes_(r), keywords_(r), wildcards_(r) {}

  // shadowed: some kept rule with the same adapter matches every host that
  // a condition of `kind` matches; `text` is its canonical text.
  bool shadowed(IrNodeKind kind, std::string_view text, const Rule& rule, std::uint32_t adapter) const {
    switch (kind) {
      case IrNodeKind::DomainExact: {
        if (suffix_covers(text, adapter) || keyword_in(text, adapter)) return true;
        const std::size_t dot = text.find('.');
        return dot != std::string_view::npos && dot > 0 && held(wildcards_, text.substr(dot + 1), adapter);
      }
      case IrNodeKind::DomainSuffix:
        return suffix_covers(text, adapter) || keyword_in(text, adapter);
      case IrNodeKind::DomainKeyword:
        return keyword_in(text, adapter);
      case IrNodeKind::DomainWildcard: {
        const auto rest = simple_wildcard_rest(rule.payload());
        if (!rest) return false;
        // The wildcard's expression folds 'k' and 's' with the Kelvin sign and
        // the long s, which the suffix and keyword tests do not.
        if (rest->find_first_of("ks") != std::string::npos) return false;
        return suffix_covers(*rest, adapter) || keyword_in(*rest, adapter);
      }
      default:
        return false;
    }
  }

  // record: `text` is the node's canonical text, kept in `store`.
  void record(IrNodeKind kind, const Rule& rule, std::string_view text, std::uint32_t adapter,
              TextStore& store) {
    switch (kind) {
      case IrNodeKind::DomainSuffix:
        if (!text.empty()) *suffixes_.try_emplace(text, adapter).first = adapter;
        break;
      case IrNodeKind::DomainKeyword:
        if (!text.empty()) keywords_.emplace_back(text, adapter);
        break;
      case IrNodeKind::DomainWildcard:
        if (auto rest = simple_wildcard_rest(rule.payload()))
          *wildcards_.try_emplace(store.own(std::move(*rest)), adapter).first = adapter;
        break;
      default:
        break;
    }
  }

  void reserve_suffixes(std::size_t count) { suffixes_.reserve(count); }

 private:
  // Keys are views into a TextStore or into the rules.
  using Table = FlatKeyTable<std::string_view, std::uint32_t, TextHash>;

  // The lower-cased rest of a "*." wildcard with no other '*'.
  static std::optional<std::string> simple_wildcard_rest(std::string_view payload) {
    if (!payload.starts_with("*.")) return std::nullopt;
    const std::string_view rest = payload.substr(2);
    if (rest.find('*') != std::string_view::npos) return std::nullopt;
    return rule_ir_ascii_lower(rest);
  }

  static bool held(const Table& t, std::string_view text, std::uint32_t adapter) {
    const std::uint32_t* found = t.find(text);
    return found != nullptr && *found == adapter;
  }

  // `text` or one of its suffixes after a '.' is a kept suffix.
  bool suffix_covers(std::string_view text, std::uint32_t adapter) const {
    for (;;) {
      if (held(suffixes_, text, adapter)) return true;
      const std::size_t dot = text.find('.');
      if (dot == std::string_view::npos) return false;
      text.remove_prefix(dot + 1);
    }
  }

  bool keyword_in(std::string_view text, std::uint32_t adapter) const {
    return std::any_of(keywords_.begin(), keywords_.end(), [&](const auto& k) {
      return k.second == adapter && text.find(k.first) != std::string_view::npos;
    });
  }

  Table suffixes_;
  std::pmr::vector<std::pair<std::string_view, std::uint32_t>> keywords_;
  Table wildcards_;
};

// Coverage: the address ranges kept so far per (adapter, side, family), as
// disjoint ranges that never touch, keyed by start.
class CidrCoverage {
 public:
  explicit CidrCoverage(std::pmr::memory_resource* r) : ranges_(r) {}

  // covers: one stored range holds the whole network.
  bool covers(std::uint32_t adapter, IpSide side, const common::IpNet& net) const {
    const auto it = ranges_.find(key(adapter, side, net));
    if (it == ranges_.end()) return false;
    const auto [first, last] = bounds(net);
    auto r = it->second.upper_bound(first);
    if (r == it->second.begin()) return false;
    --r;
    return r->second >= last;
  }

  void insert(std::uint32_t adapter, IpSide side, const common::IpNet& net) {
    auto& set = ranges_[key(adapter, side, net)];
    auto [first, last] = bounds(net);
    // Merge every stored range that overlaps or touches [first, last].
    auto it = set.upper_bound(first);
    if (it != set.begin()) {
      auto prev = std::prev(it);
      if (prev->second == kMaxU128 || prev->second + 1 >= first) it = prev;
    }
    while (it != set.end() && (last == kMaxU128 || it->first <= last + 1)) {
      first = std::min(first, it->first);
      last = std::max(last, it->second);
      it = set.erase(it);
    }
    set.emplace(first, last);
  }

 private:
  static constexpr U128 kMaxU128 = ~U128{0};

  static std::uint64_t key(std::uint32_t adapter, IpSide side, const common::IpNet& net) {
    return (std::uint64_t{adapter} << 2) | (std::uint64_t{side == IpSide::Source} << 1) |
           std::uint64_t{!net.addr().is_v4()};
  }
  static std::pair<U128, U128> bounds(const common::IpNet& net) {
    return {address_value(net.network()), address_value(net.last())};
  }

  std::pmr::unordered_map<std::uint64_t, std::pmr::map<U128, U128>> ranges_;
};

bool is_indexable(std::string_view p) noexcept {
  if (p.empty() || p.front() == '.' || p.front() == '*' || p.front() == '+' || p.back() == '.')
    return false;
  if (p.find("..") != std::string_view::npos) return false;
  return std::all_of(p.begin(), p.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_domain_node(IrNodeKind k) noexcept {
  return k == IrNodeKind::DomainExact || k == IrNodeKind::DomainSuffix ||
         k == IrNodeKind::DomainWildcard;
}

// The per-entry run tables stay empty when there is no run (evaluation
// reads an empty table as "in no run"): most lists have none.
void build_keyword_runs(RuleIr& ir) {
  const auto in_run = [&](std::size_t pos) {
    const RuleIrEntry& e = ir.entries[pos];
    return e.kind == IrNodeKind::DomainKeyword && !e.needs_ip && !e.needs_process;
  };
  for (std::size_t begin = 0; begin < ir.entries.size();) {
    std::size_t end = begin;
    while (end < ir.entries.size() && in_run(end)) ++end;
    if (end - begin >= kMinKeywordRun) {
      if (ir.keyword_run_of.empty()) ir.keyword_run_of.assign(ir.entries.size(), 0);
      KeywordRun run;
      run.begin = static_cast<std::uint32_t>(begin);
      run.end = static_cast<std::uint32_t>(end);
      for (std::size_t pos = begin; pos < end; ++pos) {
        run.add(std::get<ir::DomainKeyword>(ir.node(ir.entries[pos]).value).text);
        ir.keyword_run_of[pos] = static_cast<std::uint32_t>(ir.keyword_runs.size() + 1);
      }
      ir.keyword_runs.push_back(run);
    }
    begin = std::max(end, begin + 1);
  }
}

std::size_t net_slot_hash(std::uint8_t prefix_len, U128 network) noexcept {
  const auto hi = static_cast<std::uint64_t>(network >> 64);
  const auto lo = static_cast<std::uint64_t>(network);
  std::uint64_t h = (lo ^ (hi * 0x9e3779b97f4a7c15ull) ^ prefix_len) * 0xbf58476d1ce4e5b9ull;
  return static_cast<std::size_t>(h ^ (h >> 31));
}

void build_cidr_runs(RuleIr& ir) {
  const auto side_at = [&](std::size_t pos) -> std::optional<IpSide> {
    if (ir.entries[pos].kind != IrNodeKind::IpCidr) return std::nullopt;
    return std::get<ir::IpCidr>(ir.node(ir.entries[pos]).value).side;
  };
  for (std::size_t begin = 0; begin < ir.entries.size();) {
    const auto side = side_at(begin);
    std::size_t end = begin + 1;
    while (side && end < ir.entries.size() && side_at(end) == side) ++end;
    if (side && end - begin >= kMinCidrRun) {
      if (ir.cidr_run_of.empty()) ir.cidr_run_of.assign(ir.entries.size(), 0);
      CidrRun run;
      run.begin = static_cast<std::uint32_t>(begin);
      run.end = static_cast<std::uint32_t>(end);
      run.side = *side;
      for (std::size_t pos = begin; pos < end; ++pos) {
        const RuleIrEntry& e = ir.entries[pos];
        const common::IpNet& net = std::get<ir::IpCidr>(ir.node(e).value).net;
        (net.addr().is_v4() ? run.v4 : run.v6)
            .nets.push_back({net.prefix_len(), address_value(net.network()), static_cast<std::uint32_t>(pos)});
        if (e.needs_ip || e.needs_process) run.needs_pos.push_back(static_cast<std::uint32_t>(pos));
        ir.cidr_run_of[pos] = static_cast<std::uint32_t>(ir.cidr_runs.size() + 1);
      }
      run.v4.seal();
      run.v6.seal();
      ir.cidr_runs.push_back(std::move(run));
    }
    begin = end;
  }
}

}  // namespace

void CidrNetTable::seal() {
  std::sort(nets.begin(), nets.end());
  lens.clear();
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < nets.size(); ++i) {
    if (lens.empty() || lens.back() != nets[i].prefix_len) lens.push_back(nets[i].prefix_len);
    if (i == 0 || nets[i].prefix_len != nets[i - 1].prefix_len || nets[i].network != nets[i - 1].network)
      ++distinct;
  }
  if (distinct == 0) return;
  slots.assign(std::bit_ceil(distinct * 2), Slot{});
  const std::size_t mask = slots.size() - 1;
  for (std::size_t lo = 0; lo < nets.size();) {
    std::size_t hi = lo + 1;
    while (hi < nets.size() && nets[hi].prefix_len == nets[lo].prefix_len && nets[hi].network == nets[lo].network) ++hi;
    std::size_t i = net_slot_hash(nets[lo].prefix_len, nets[lo].network) & mask;
    while (slots[i].hi != 0) i = (i + 1) & mask;
    slots[i] = {nets[lo].network, static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi), nets[lo].prefix_len};
    lo = hi;
  }
}

std::span<const CidrNetTable::Net> CidrNetTable::find(std::uint8_t prefix_len, U128 network) const noexcept {
  if (slots.empty()) return {};
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = net_slot_hash(prefix_len, network) & mask; slots[i].hi != 0; i = (i + 1) & mask)
    if (slots[i].prefix_len == prefix_len && slots[i].network == network)
      return std::span(nets).subspan(slots[i].lo, slots[i].hi - slots[i].lo);
  return {};
}

namespace {

char ascii_lower_char(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::size_t pair_bit(char first, char second) noexcept {
  return (static_cast<std::size_t>(static_cast<unsigned char>(first) & 63) << 6) |
         (static_cast<unsigned char>(second) & 63);
}

bool test_bit(std::span<const std::uint64_t> bits, std::size_t i) noexcept {
  return (bits[i / 64] >> (i % 64)) & 1;
}

}  // namespace

void KeywordRun::add(std::string_view keyword) noexcept {
  if (keyword.empty()) {
    any_host = true;
  } else if (keyword.size() == 1) {
    const auto b = static_cast<unsigned char>(keyword[0]);
    singles[b / 64] |= std::uint64_t{1} << (b % 64);
  } else {
    const std::size_t i = pair_bit(keyword[0], keyword[1]);
    pairs[i / 64] |= std::uint64_t{1} << (i % 64);
  }
}

// Keywords are ASCII lower-cased, and the walk compares the host's bytes
// lower-cased the same way.
bool KeywordRun::may_match(std::string_view host) const noexcept {
  if (any_host) return true;
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = ascii_lower_char(host[i]);
    if (test_bit(singles, static_cast<unsigned char>(c))) return true;
    if (i + 1 < host.size() && test_bit(pairs, pair_bit(c, ascii_lower_char(host[i + 1])))) return true;
  }
  return false;
}

bool domain_index_insert(trie::DomainTrie<std::uint32_t>& trie, std::uint32_t value,
                         RuleType rule_type, std::string_view payload) {
  switch (rule_type) {
    case RuleType::Domain:
      return is_indexable(payload) && trie::domain_trie_insert_pattern(trie, payload, value);
    case RuleType::DomainSuffix: {
      if (!is_indexable(payload)) return false;
      // Most payloads fit the stack buffer: no allocation per rule.
      std::array<char, 256> buf;
      // An indexable payload is ASCII; without white space at its ends the
      // two patterns name one path, walked once.
      if (common::trim_white_space(payload).size() == payload.size()) {
        std::string long_lower;
        std::string_view lower = payload;
        if (has_ascii_capital(payload)) {
          if (payload.size() <= buf.size()) {
            std::transform(payload.begin(), payload.end(), buf.begin(), ascii_lower_char);
            lower = std::string_view(buf.data(), payload.size());
          } else {
            lower = long_lower = rule_ir_ascii_lower(payload);
          }
        }
        trie.insert_suffix(lower, value);
        return true;
      }
      std::string long_pattern;
      std::string_view pattern;
      if (payload.size() + 2 <= buf.size()) {
        buf[0] = '+';
        buf[1] = '.';
        std::copy(payload.begin(), payload.end(), buf.begin() + 2);
        pattern = std::string_view(buf.data(), payload.size() + 2);
      } else {
        pattern = long_pattern = fmt::format("+.{}", payload);
      }
      const bool any_depth = trie::domain_trie_insert_pattern(trie, pattern, value);
      const bool exact = trie::domain_trie_insert_pattern(trie, payload, value);
      return any_depth && exact;
    }
    case RuleType::DomainWildcard: {
      if (!payload.starts_with("*.")) return false;
      const std::string_view rest = payload.substr(2);
      if (!is_indexable(rest) || rest.find('*') != std::string_view::npos) return false;
      return trie::domain_trie_insert_pattern(trie, payload, value);
    }
    default:
      return false;
  }
}

std::expected<RuleIr, std::string> build_rule_ir(std::span<const RulePtr> rules) {
  RuleIr ir;
  ir.source_rule_count = rules.size();
  std::size_t duplicates = 0, shadowed = 0, covered = 0, never_match = 0;
  // The clean-up tables live only through the pass below. Their many small
  // nodes come from blocks of their own, so that releasing them leaves no
  // holes between what the program keeps.
  std::pmr::monotonic_buffer_resource scratch;
  struct CleanupTables {
    explicit CleanupTables(std::pmr::memory_resource* r) : seen(r), domains(r), cidrs(r) {}
    TextStore texts;  // first: the others hold views into it
    FlatKeyTable<DuplicateKey, bool, DuplicateKeyHash> seen;
    DomainTables domains;
    CidrCoverage cidrs;
  };
  std::optional<CleanupTables> tables(std::in_place, &scratch);
  TextStore& texts = tables->texts;
  auto& seen = tables->seen;
  DomainTables& domains = tables->domains;
  CidrCoverage& cidrs = tables->cidrs;
  // Sized once: growing by doubling moved every entry built so far and left
  // up to half the capacity unused for the program's life.
  ir.entries.reserve(rules.size());
  ir.nodes.reserve(rules.size());
  seen.reserve(rules.size());
  domains.reserve_suffixes(rules.size());
  // Rules naming one target share its string, so the last one looked up
  // answers most rules without hashing the name.
  const std::string* last_target = nullptr;
  std::uint32_t last_adapter = 0;
  std::string lowered;

  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule& rule = *rules[i];
    // 1. Rules that know they can never match.
    if (rule.never_matches()) {
      log_pruned("rule can never match — pruned", i, rule);
      ++never_match;
      continue;
    }
    // 2-3. Compile and fold. DOMAIN and DOMAIN-SUFFIX, most of a long
    // list, carry only their lower-cased text through the passes; their
    // nodes are made after step 11 for those the domain index leaves.
    const RuleType rule_type = rule.rule_type();
    const bool plain_domain = rule_type == RuleType::Domain || rule_type == RuleType::DomainSuffix;
    bool needs_ip = rule.should_resolve_ip();
    bool needs_process = rule.should_find_process();
    IrNode node{ir::Opaque{}};
    std::string_view domain_text;
    if (plain_domain) {
      const std::string_view lower = lower_payload(rule.payload(), lowered);
      domain_text = lower.data() == rule.payload().data() ? lower : texts.keep(lower, rule);
    } else {
      std::optional<IrNode> compiled = compile_rule(rule);
      if (compiled) node = std::move(*compiled);
      FoldResult folded = fold_node(std::move(node));
      if (folded.outcome == FoldOutcome::Never) {
        log_pruned("rule folds to never-match — pruned", i, rule);
        ++never_match;
        continue;
      }
      if (folded.outcome == FoldOutcome::Always) {
        folded.node = IrNode{ir::Match{}};
        needs_ip = needs_process = false;
      }
      node = std::move(folded.node);
    }
    // 4. Intern the target.
    const std::string& target = *rule.target();
    std::uint32_t adapter = 0;
    if (&target == last_target) {
      adapter = last_adapter;
    } else if (const auto it = ir.adapter_lookup.find(target); it != ir.adapter_lookup.end()) {
      adapter = it->second;
    } else {
      if (ir.adapters.size() > kMaxIndex) return std::unexpected("adapter index exceeds u32");
      adapter = static_cast<std::uint32_t>(ir.adapters.size());
      ir.adapters.push_back(target);
      ir.adapter_lookup.emplace(target, adapter);
    }
    last_target = &target;
    last_adapter = adapter;
    const IrNodeKind kind =
        plain_domain ? (rule_type == RuleType::Domain ? IrNodeKind::DomainExact : IrNodeKind::DomainSuffix)
                     : node.kind();
    // 5. Duplicates: an equal earlier condition with the same target decides first.
    std::string_view text;
    if (kind <= IrNodeKind::IpRangeSet) {
      text = plain_domain ? domain_text : canonical_text(node, rule, texts);
      if (!seen.try_emplace(DuplicateKey{rule_type, needs_ip, needs_process, adapter, text}, true).second) {
        ++duplicates;
        continue;
      }
    }
    // 6. Shadowing among the domain rules of one target.
    if (kind == IrNodeKind::DomainExact || kind == IrNodeKind::DomainSuffix ||
        kind == IrNodeKind::DomainKeyword || kind == IrNodeKind::DomainWildcard) {
      if (domains.shadowed(kind, text, rule, adapter)) {
        ++shadowed;
        continue;
      }
      domains.record(kind, rule, text, adapter, texts);
    }
    // 7. Coverage among the address ranges of one target and side.
    if (kind == IrNodeKind::IpCidr) {
      const auto& n = std::get<ir::IpCidr>(node.value);
      // Dropping the only rule that asks for resolution would change what
      // the tunnel resolves.
      if (cidrs.covers(adapter, n.side, n.net) && !(needs_ip && !ir.needs_ip_resolution)) {
        ++covered;
        continue;
      }
      cidrs.insert(adapter, n.side, n.net);
    }
    // 8. Append.
    if (i > kMaxIndex) return std::unexpected("rule index exceeds u32");
    const bool direct_match = kind == IrNodeKind::Match && target == kDirect;
    RuleIrEntry entry{static_cast<std::uint32_t>(i), adapter, 0, rule_type, kind,
                      rule_type == RuleType::SubRule, needs_ip, needs_process};
    if (plain_domain) {
      entry.node_index = kNodeLater;
    } else if (kind != IrNodeKind::Opaque) {
      entry.node_index = static_cast<std::uint32_t>(ir.nodes.size());
      ir.nodes.push_back(std::move(node));
    }
    ir.entries.push_back(entry);
    ir.needs_ip_resolution = ir.needs_ip_resolution || needs_ip;
    ir.needs_process_lookup = ir.needs_process_lookup || needs_process;
    // 9. DIRECT is always usable: nothing after "MATCH,DIRECT" is reached.
    if (direct_match) break;
  }

  // 10.
  if (ir.entries.size() < rules.size()) {
    VESK_LOG_FIELDS(Level::Debug, kRuleIrLogTarget, "rule IR clean-up passes pruned rules",
                    {"source", std::to_string(rules.size())},
                    {"live", std::to_string(ir.entries.size())},
                    {"duplicates", std::to_string(duplicates)},
                    {"shadowed", std::to_string(shadowed)}, {"covered", std::to_string(covered)},
                    {"never_match", std::to_string(never_match)});
  }

  // Pruned rules leave capacity behind.
  if (ir.entries.capacity() - ir.entries.size() > ir.entries.size() / 8) ir.entries.shrink_to_fit();
  // The clean-up tables are done with; released before the index grows.
  tables.reset();
  scratch.release();

  // 11. The domain index.
  if (ir.entries.size() >= kDomainIndexMinEntries) {
    ir.use_domain_index = true;
    try {
      // Entry positions ascend with rule indexes, so the smallest position
      // found is the first rule in order, and it leads to its entry directly.
      // Sized once: growing the building tables rehashes them several times.
      ir.domain_index.reserve(static_cast<std::size_t>(
          std::count_if(ir.entries.begin(), ir.entries.end(), [](const RuleIrEntry& e) { return is_domain_node(e.kind); })));
      for (std::size_t pos = 0; pos < ir.entries.size(); ++pos) {
        RuleIrEntry& e = ir.entries[pos];
        if (!is_domain_node(e.kind)) continue;
        if (domain_index_insert(ir.domain_index, static_cast<std::uint32_t>(pos), e.rule_type,
                                rules[e.rule_index]->payload())) {
          e.kind = IrNodeKind::Indexed;
          if (e.node_index == kNodeLater)
            e.node_index = 0;
          else
            ir.nodes[e.node_index] = IrNode{ir::Indexed{}};
        }
      }
      trie::domain_trie_seal(ir.domain_index, trie::SealMode::WideIndex);
    } catch (const std::length_error& e) {
      return std::unexpected(e.what());
    }
  }

  // The conditions the program keeps, in entry order and sized exactly:
  // indexed entries drop theirs, and the domain rules left out of the index
  // get theirs now.
  {
    std::vector<IrNode> kept;
    kept.reserve(static_cast<std::size_t>(std::count_if(ir.entries.begin(), ir.entries.end(), [](const RuleIrEntry& e) {
      return e.kind != IrNodeKind::Indexed && e.kind != IrNodeKind::Opaque;
    })));
    for (RuleIrEntry& e : ir.entries) {
      if (e.kind == IrNodeKind::Indexed || e.kind == IrNodeKind::Opaque) continue;
      if (e.node_index == kNodeLater) {
        std::string text = rule_ir_ascii_lower(rules[e.rule_index]->payload());
        if (e.kind == IrNodeKind::DomainExact)
          kept.push_back(IrNode{ir::DomainExact{std::move(text)}});
        else
          kept.push_back(IrNode{ir::DomainSuffix{std::move(text)}});
      } else {
        kept.push_back(std::move(ir.nodes[e.node_index]));
      }
      e.node_index = static_cast<std::uint32_t>(kept.size() - 1);
    }
    ir.nodes = std::move(kept);
  }

  // Evaluation aids.
  ir.needs_after.resize(ir.entries.size());
  std::uint8_t after = 0;
  for (std::size_t pos = ir.entries.size(); pos-- > 0;) {
    const RuleIrEntry& e = ir.entries[pos];
    after |= static_cast<std::uint8_t>((e.needs_ip ? 1 : 0) | (e.needs_process ? 2 : 0));
    ir.needs_after[pos] = after;
  }
  ir.payloads.reserve(ir.entries.size());
  for (std::size_t pos = 0; pos < ir.entries.size(); ++pos) {
    if (ir.entries[pos].kind != IrNodeKind::Indexed)
      ir.unindexed.push_back(static_cast<std::uint32_t>(pos));
    ir.payloads.push_back(rules[ir.entries[pos].rule_index]->payload());
  }
  build_cidr_runs(ir);
  build_keyword_runs(ir);
  return ir;
}

}  // namespace vesk::rules
