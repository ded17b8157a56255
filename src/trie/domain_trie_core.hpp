// DomainTrieCore: the untyped engine behind DomainTrie<V> (domain_trie.hpp).
// It owns the structure of both forms (labels, nodes, children, the three
// value slots of every node) and hands out value ids; the typed layer keeps
// the values themselves in a vector indexed by those ids. Callers use
// DomainTrie<V>; this header is separate so the engine is compiled once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trie/building_tables.hpp"

namespace vesk::trie {

// DomainEntryKind: which names a value stored at a node's domain D matches.
enum class DomainEntryKind : uint8_t {
  Exact = 0,     // D itself
  OneLevel = 1,  // exactly one more label in front of D ("*." patterns)
  AnyDepth = 2,  // one or more labels in front of D, never D itself
};

// Limits of the model. Passing one throws std::length_error with the text
// given beside it; the trie is left as it was before the call.
// "label id overflow": distinct labels of a building form.
inline constexpr uint64_t kMaxLabelIds = uint64_t{1} << 32;
// "node index overflow": nodes of a building form.
inline constexpr uint64_t kMaxBuildNodes = uint64_t{1} << 32;
// "DomainTrie: sealed form supports at most 2^29 nodes": the first-child field
// has 29 bits and the sentinel stores the node count itself.
inline constexpr uint64_t kMaxSealedNodes = uint64_t{1} << 29;
// "DomainTrie: label arena exceeds u32 range": label offsets are 32-bit.
inline constexpr uint64_t kMaxLabelArenaBytes = uint64_t{1} << 32;
// "value index overflow": values of a trie (block counts and ids are 32-bit;
// the last id is reserved as "no value").
inline constexpr uint64_t kMaxValues = uint64_t{1} << 32;

// SealMode: Compact keeps just the nodes and the labels. WideIndex adds a
// hash table over the children of every node with at least
// kWideNodeChildren of them (about 16 bytes per such child), so a search
// at a wide node costs one probe instead of a search over a range whose
// nodes and labels are mostly out of cache.
enum class SealMode : uint8_t { Compact, WideIndex };
inline constexpr uint32_t kWideNodeChildren = 32;

// Sealed nodes are grouped in blocks of this many for the value index.
inline constexpr size_t kSealedBlockNodes = 32;
// Labels up to this length are case-folded on the stack during a search;
// only longer ones need a temporary heap copy.
inline constexpr size_t kFoldBufferBytes = 256;

namespace detail {

// SealedNode: one 8-byte node of the sealed form. `label_offset` is the byte
// offset of the node's label in the label arena; `child_and_flags` holds the
// index of the first child in bits 0-28 and the exact, one-level and
// any-depth value flags in bits 29, 30 and 31.
struct SealedNode {
  uint32_t label_offset;
  uint32_t child_and_flags;
};
static_assert(sizeof(SealedNode) == 8);

inline constexpr uint32_t kFirstChildMask = (uint32_t{1} << 29) - 1;
inline constexpr unsigned kFlagShift = 29;

// DomainTrieStats: sizes of a trie's structure, for measurements.
struct DomainTrieStats {
  size_t nodes = 0;             // the sealed sentinel not counted
  size_t labels = 0;            // distinct labels
  size_t values = 0;            // values held
  size_t structure_bytes = 0;   // memory of the form, values excluded
};

class DomainTrieCore {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // A found entry: a node and its slot (the DomainEntryKind's code).
  struct Hit {
    uint32_t node = kNone;
    uint32_t slot = 0;
    explicit operator bool() const noexcept { return node != kNone; }
  };

  bool is_sealed() const noexcept { return sealed_; }
  uint64_t entry_count() const noexcept { return entry_count_; }
  // value_count: number of value ids handed out; ids are 0..value_count-1
  // while building, sealed value indexes after sealing.
  size_t value_count() const noexcept { return value_count_; }

  // insert puts `domain`, unchanged, on a path from the root and claims the
  // `kind` slot of its last node if that slot is empty. Returns the number of
  // new value ids taken (0 or 1); the caller stores its value under the id
  // value_count() - 1. Nothing on a sealed trie. The entry count stays.
  uint32_t insert(std::string_view domain, DomainEntryKind kind);

  // insert_suffix claims the one-level, any-depth and exact slots of
  // `domain`, in that order, with one walk, and adds 3 to the entry count:
  // what insert_pattern does with "+." + `domain` and then with `domain`,
  // when `domain` is trimmed, lower-case and has no prefix. Returns the
  // number of new value ids taken (0 to 3); nothing on a sealed trie.
  uint32_t insert_suffix(std::string_view domain);

  // reserve makes room for about `names` more names of one or two labels
  // each; nothing on a sealed trie.
  void reserve(size_t names);

  // insert_pattern trims, lower-cases and parses a pattern with its "+.",
  // "*." or "." prefix and claims the slots it names; a "+." pattern claims
  // the one-level slot first, the any-depth slot second. Returns the number
  // of new value ids taken (0 to 2), or nullopt when the pattern names no
  // domain or the trie is sealed. Adds 1, or 2 for "+.", to the entry count.
  std::optional<uint32_t> insert_pattern(std::string_view pattern);

  // seal builds the sealed form and releases the building form. Returns, for
  // every sealed value index in order, the building value id it came from.
  // A sealed trie returns an empty list and stays as it is.
  std::vector<uint32_t> seal(SealMode mode = SealMode::Compact);

  // search finds the entry that applies to host `name` (trimmed, trailing
  // dots removed, ASCII case ignored), or an empty Hit.
  Hit search(std::string_view name) const noexcept;

  // value_index returns the index of a hit's value: its value id while
  // building, its sealed value index afterwards.
  uint32_t value_index(Hit hit) const noexcept;

  // lookup_min returns the smallest of values[i] over the value indexes i of
  // every entry that matches `name` (trailing dots removed, no trimming,
  // ASCII case ignored). `values` holds value_count() numbers.
  std::optional<uint32_t> lookup_min(std::string_view name,
                                     std::span<const uint32_t> values) const noexcept;

  DomainTrieStats stats() const noexcept;

  // The sealed form, for inspection: node_count() + 1 nodes (the last one the
  // sentinel), one block count per 32 nodes, the label arena.
  std::span<const SealedNode> sealed_nodes() const noexcept { return sealed_nodes_; }
  std::span<const uint32_t> block_counts() const noexcept { return block_counts_; }
  std::string_view label_arena() const noexcept { return label_arena_; }

 private:
  struct BuildNode {
    uint32_t slots[3];  // value ids by DomainEntryKind, kNone when empty
    uint32_t label;
  };

  void ensure_root();
  void build_wide_index();
  uint32_t ensure_path(std::string_view domain);
  uint32_t claim(uint32_t node, DomainEntryKind kind);
  bool lookup_allowed() const noexcept;

  bool sealed_ = false;
  uint64_t entry_count_ = 0;
  size_t value_count_ = 0;

  // Building form.
  std::vector<BuildNode> nodes_;
  ChildTable children_;
  LabelTable labels_;
  // The path of the last insertion, from the root: lists read from sorted
  // files (and many others) repeat the right-hand labels of the name before,
  // and those steps then cost one text compare instead of two probes.
  struct PathStep {
    uint32_t label;
    uint32_t node;
  };
  std::vector<PathStep> last_path_;

  // Sealed form.
  std::vector<SealedNode> sealed_nodes_;
  std::vector<uint32_t> block_counts_;
  std::string label_arena_;
  // WideIndex only: slots of (child | label offset << 32), 0 when free; the
  // home slot of a child is hash_piece(hash_label(label), parent) >> wide_shift_.
  std::vector<uint64_t> wide_slots_;
  unsigned wide_shift_ = 64;

  friend class BuildingView;
  template <bool Fold>
  friend class SealedView;
};

}  // namespace detail
}  // namespace vesk::trie
