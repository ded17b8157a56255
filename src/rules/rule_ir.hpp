// RuleIr: a rule list compiled once into a flat, immutable program that rule
// evaluation (rule_eval.hpp) runs for every connection.
//
// Each rule becomes a small condition tree (IrNode) where its kind and
// payload allow it, and stays Opaque (evaluated through the rule object)
// where they do not. Constant conditions are folded; rules that can never
// take effect (never-match, duplicate, shadowed, covered, after
// "MATCH,DIRECT") are dropped; target names become small integers; above
// kDomainIndexMinEntries - 1 entries the plain domain rules move into a
// domain trie. Evaluating the program gives the decision of walking the
// rule list in order with each rule's own `matches`.
//
// A RuleIr is built by one thread and then read by any number of
// connection tasks at once; it is never changed after the build. It is
// only meaningful together with the rule list it was built from, which the
// evaluation functions take beside it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/ip_addr.hpp"
#include "common/metadata.hpp"
#include "rules/geo_index.hpp"
#include "rules/geosite.hpp"
#include "rules/ip_set.hpp"
#include "rules/kinds/connection_rules.hpp"
#include "rules/kinds/port_rules.hpp"
#include "rules/kinds/process_rules.hpp"
#include "rules/regex.hpp"
#include "rules/rule.hpp"
#include "rules/rule_set.hpp"
#include "trie/domain_trie.hpp"

namespace vesk::rules {

// Programs with at least this many entries get a domain index.
inline constexpr std::size_t kDomainIndexMinEntries = 65;

// IpSide: which address of the connection a node tests.
enum class IpSide : std::uint8_t { Destination = 0, Source = 1 };

struct IrNode;

namespace ir {

// Boxed: a condition held out of line. The kinds larger than a text are
// kept this way, so that every node, and every program entry, costs only
// what the small kinds need: in large lists most entries are Indexed and
// carry no condition at all.
template <class T>
class Boxed {
 public:
  Boxed(T value) : value_(std::make_shared<const T>(std::move(value))) {}  // NOLINT(google-explicit-constructor)
  const T& operator*() const noexcept { return *value_; }
  const T* operator->() const noexcept { return value_.get(); }

 private:
  std::shared_ptr<const T> value_;
};

// Domain texts are ASCII lower-cased; evaluation compares ignoring ASCII case.
struct DomainExact { std::string text; };
struct DomainSuffix { std::string text; };
struct DomainKeyword { std::string text; };
// The host must contain `literal` (ignoring case) before the expression runs.
struct DomainRegex {
  RegexPtr regex;
  std::optional<std::string> literal;
};
// Segment form when `segments` is not empty (the pieces between the '*'s,
// as written); otherwise the expression form. `regex` is the rule's
// anchored expression in both forms.
struct DomainWildcard {
  std::vector<std::string> segments;
  RegexPtr regex;
  std::optional<std::string> literal;
};
struct IpCidr {
  common::IpNet net;  // host bits cleared
  IpSide side = IpSide::Destination;
};
// PortSet: sorted, disjoint, non-touching inclusive ranges.
struct PortSet {
  std::vector<PortRange> ranges;
  bool contains(std::uint16_t port) const noexcept;
};
struct SrcPort { PortSet ports; };
struct DstPort { PortSet ports; };
struct InPort { PortSet ports; };
struct Dscp { std::uint8_t value = 0; };
struct ProcessName { std::string name; };
struct ProcessPath {
  ProcessPathMode mode = ProcessPathMode::Name;
  RegexPtr regex;  // glob mode only
  std::string payload;
};
struct NetworkKind { common::Network network = common::Network::Tcp; };
struct Uid { std::uint32_t uid = 0; };
struct InName { std::string name; };
struct InType { InTypeFlags flags; };
struct InUser { std::string user; };
struct Match {};
// The categories a GEOSITE value stands for, resolved against `db`, which
// the node keeps alive.
struct GeoSite {
  GeositeDbPtr db;
  std::vector<std::string> names;
  std::vector<GeositeCategory> categories;  // by `names`, borrowed from `db`
};
struct RuleSet { RuleSetMatcherPtr matcher; };
struct IpRangeSet {
  IpSetPtr set;
  IpSide side = IpSide::Destination;
};
// IPv4 keeps value and mask in the low 32 bits of the `lo` halves.
struct IpSuffix {
  common::IpFamily family = common::IpFamily::V4;
  std::uint64_t value_hi = 0, value_lo = 0, mask_hi = 0, mask_lo = 0;
  IpSide side = IpSide::Destination;
};
struct And { std::vector<IrNode> members; };
struct Or { std::vector<IrNode> members; };
struct Not { std::vector<IrNode> member; };  // exactly one
// Moved into the domain index; evaluation consults the source rule.
struct Indexed {};
// Not compiled; evaluation calls the source rule.
struct Opaque {};

}  // namespace ir

// IrNodeKind: the node codes, in the order of IrNode's alternatives.
enum class IrNodeKind : std::uint8_t {
  DomainExact = 0,
  DomainSuffix = 1,
  DomainKeyword = 2,
  DomainRegex = 3,
  DomainWildcard = 4,
  IpCidr = 5,
  SrcPort = 6,
  DstPort = 7,
  InPort = 8,
  Dscp = 9,
  ProcessName = 10,
  ProcessPath = 11,
  NetworkKind = 12,
  Uid = 13,
  InName = 14,
  InType = 15,
  InUser = 16,
  Match = 17,
  GeoSite = 18,
  RuleSet = 19,
  IpRangeSet = 20,
  IpSuffix = 21,
  And = 22,
  Or = 23,
  Not = 24,
  Indexed = 25,
  Opaque = 26,
};

// IrNode: one condition. Indexed and Opaque appear only at the top of an
// entry, never inside And, Or or Not.
struct IrNode {
  using Value =
      std::variant<ir::DomainExact, ir::DomainSuffix, ir::DomainKeyword, ir::Boxed<ir::DomainRegex>,
                   ir::Boxed<ir::DomainWildcard>, ir::IpCidr, ir::SrcPort, ir::DstPort, ir::InPort, ir::Dscp,
                   ir::ProcessName, ir::Boxed<ir::ProcessPath>, ir::NetworkKind, ir::Uid, ir::InName,
                   ir::InType, ir::InUser, ir::Match, ir::Boxed<ir::GeoSite>, ir::RuleSet, ir::IpRangeSet,
                   ir::Boxed<ir::IpSuffix>, ir::And, ir::Or, ir::Not, ir::Indexed, ir::Opaque>;
  Value value;

  IrNodeKind kind() const noexcept { return static_cast<IrNodeKind>(value.index()); }
};
// The larger kinds are Boxed to keep it so.
static_assert(sizeof(IrNode) <= 40);

// RuleIrEntry: one rule of the program. Its condition is held in
// RuleIr::nodes, apart from the entry, because in large lists most entries
// are Indexed or Opaque and carry none.
struct RuleIrEntry {
  std::uint32_t rule_index = 0;     // position of the source rule
  std::uint32_t adapter_index = 0;  // into RuleIr::adapters
  std::uint32_t node_index = 0;     // into RuleIr::nodes, unless Indexed or Opaque
  RuleType rule_type = RuleType::Match;
  IrNodeKind kind = IrNodeKind::Opaque;
  bool is_sub_rule = false;
  bool needs_ip = false;       // false when the condition folded to always-true
  bool needs_process = false;  // likewise
};

// CidrNetTable: the networks of one family in a run, sorted by
// (prefix_len, network, pos), with an open-addressing table from
// (prefix_len, network) to the range of `nets` holding it, so each prefix
// length costs one probe instead of a binary search.
struct CidrNetTable {
  struct Net {
    std::uint8_t prefix_len = 0;
    U128 network = 0;  // IPv4 in the low 32 bits
    std::uint32_t pos = 0;  // entry position
    auto operator<=>(const Net&) const = default;
  };
  struct Slot {
    U128 network = 0;
    std::uint32_t lo = 0, hi = 0;  // range in `nets`; hi == 0 marks an empty slot
    std::uint8_t prefix_len = 0;
  };
  std::vector<std::uint8_t> lens;  // prefix lengths used, ascending
  std::vector<Net> nets;
  std::vector<Slot> slots;         // size a power of two, at most half full

  // seal sorts `nets`, derives `lens` and fills `slots`.
  void seal();
  // find: the nets with exactly this prefix length and network.
  std::span<const Net> find(std::uint8_t prefix_len, U128 network) const noexcept;
};

// CidrRun: a run of at least kMinCidrRun consecutive IpCidr entries of one
// side, looked up at once instead of entry by entry. CIDR networks are
// either nested or disjoint, so the entries holding an address are found
// by masking it to each prefix length the run uses.
inline constexpr std::size_t kMinCidrRun = 8;
struct CidrRun {
  std::uint32_t begin = 0, end = 0;  // entry positions [begin, end)
  IpSide side = IpSide::Destination;
  CidrNetTable v4, v6;
  std::vector<std::uint32_t> needs_pos;  // positions of entries with needs, ascending
};

// KeywordRun: a run of at least kMinKeywordRun consecutive DomainKeyword
// entries that need neither the address nor the process. A host holds one
// of their keywords only if it holds that keyword's first byte pair
// (ASCII case ignored), so a bitmap of the pairs rules out most hosts for
// the whole run before any keyword is scanned for.
inline constexpr std::size_t kMinKeywordRun = 8;
struct KeywordRun {
  std::uint32_t begin = 0, end = 0;  // entry positions [begin, end)
  bool any_host = false;             // an empty keyword holds for every host
  std::array<std::uint64_t, 4> singles{};  // bytes of one-byte keywords
  // Pairs by (first & 63) << 6 | (second & 63): exact for letters, digits
  // and '-', a harmless extra candidate otherwise.
  std::array<std::uint64_t, 64> pairs{};

  void add(std::string_view keyword) noexcept;
  // may_match: false when no keyword of the run occurs in `host`.
  bool may_match(std::string_view host) const noexcept;
};

using AdapterLookup = std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;

struct RuleIr {
  std::vector<RuleIrEntry> entries;  // ascending rule_index; dropped rules leave gaps
  std::vector<IrNode> nodes;          // the conditions of the entries that have one
  std::vector<std::string> adapters;  // each target once, in order of first use
  AdapterLookup adapter_lookup;        // target name -> index in `adapters`
  // Sealed, with its wide-node table; empty unless use_domain_index. Values
  // are entry positions.
  trie::DomainTrie<std::uint32_t> domain_index;
  std::uint64_t source_rule_count = 0;
  bool use_domain_index = false;
  bool needs_ip_resolution = false;    // some entry needs_ip
  bool needs_process_lookup = false;   // some entry needs_process

  // Derived for evaluation. `unindexed`:
  // positions of the entries that are not Indexed, ascending (the skip walk
  // visits only these). `needs_after`:
  // per entry position, bit 0 when it or a later entry needs_ip, bit 1 when
  // it or a later entry needs_process.
  // `cidr_runs` and, per entry position, 1 + the index of its run in
  // `cidr_runs`, or 0 (`cidr_run_of`, empty when there is no run).
  std::vector<std::uint32_t> unindexed;
  std::vector<std::uint8_t> needs_after;
  // Per entry position (always as many as `entries`), its source rule's
  // payload (a view into the rule, which the list the program is evaluated
  // with keeps alive): a decision then reads no rule object.
  std::vector<std::string_view> payloads;
  std::vector<CidrRun> cidr_runs;
  std::vector<std::uint32_t> cidr_run_of;
  // Likewise for keyword runs.
  std::vector<KeywordRun> keyword_runs;
  std::vector<std::uint32_t> keyword_run_of;

  // node: the condition of an entry whose kind is neither Indexed nor Opaque.
  const IrNode& node(const RuleIrEntry& e) const noexcept { return nodes[e.node_index]; }
};

// build_rule_ir compiles `rules` (in list order) into a program. Nothing in
// a rule makes it fail; it fails only at the model's limits: "rule index
// exceeds u32", "adapter index exceeds u32", or the domain trie's limits.
// Logs the pruned rules (info) and a summary (debug) under
// "vesk_tunnel::rule_ir".
std::expected<RuleIr, std::string> build_rule_ir(std::span<const RulePtr> rules);

// compile_rule: the node for `rule`, or nothing when it must stay Opaque.
std::optional<IrNode> compile_rule(const Rule& rule);

// FoldOutcome / FoldResult: what fold_node made of a node. `node` is
// meaningful only for Node.
enum class FoldOutcome : std::uint8_t { Never, Always, Node };
struct FoldResult {
  FoldOutcome outcome = FoldOutcome::Node;
  IrNode node;
};

// fold_node folds constant conditions: MATCH is Always, an address-range
// set with no ranges is Never, and And/Or/Not fold through their members.
FoldResult fold_node(IrNode node);

// domain_index_insert puts a rule into a domain index under `value` (the
// program's index uses entry positions) when its kind (DOMAIN,
// DOMAIN-SUFFIX, "*." DOMAIN-WILDCARD) and payload qualify; true when it
// was inserted. The trie must not be sealed.
bool domain_index_insert(trie::DomainTrie<std::uint32_t>& trie, std::uint32_t value,
                         RuleType rule_type, std::string_view payload);

}  // namespace vesk::rules
