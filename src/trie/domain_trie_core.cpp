#include "trie/domain_trie_core.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include <sys/mman.h>

#include "common/unicode_text.hpp"

namespace vesk::trie::detail {
namespace {

constexpr uint32_t kAllFlags = 0b111;
// Set bits of a 3-bit flag group; baseline x86-64 has no popcount instruction.
constexpr uint8_t kFlagCount[8] = {0, 1, 1, 2, 1, 2, 2, 3};

bool is_ascii_upper(unsigned char c) noexcept { return static_cast<unsigned>(c - 'A') < 26u; }
unsigned char fold_ascii(unsigned char c) noexcept {
  return is_ascii_upper(c) ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

bool has_ascii_upper(std::string_view s) noexcept {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return is_ascii_upper(static_cast<unsigned char>(c)); });
}

// Patterns get the full Unicode lower-case form only when they can change:
// an ASCII capital or any byte outside ASCII.
bool needs_lowering(std::string_view s) noexcept {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x80 || is_ascii_upper(b);
  });
}

// label_start returns where the last label of name[0, end) begins: after
// the last '.' before `end`, or at 0.
size_t label_start(std::string_view name, size_t end) noexcept {
  if (end == 0) return 0;
  const void* dot = memrchr(name.data(), '.', end);
  return dot == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(dot) - name.data()) + 1;
}

std::string_view strip_trailing_dots(std::string_view s) noexcept {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// walk_labels visits `name` label by label from the right, starting at the
// root: find_child(node, label) gives the next node or kNone (the walk
// stops), then step(node, r) runs with r the number of labels still in front
// of that node's label and returns false to stop. Empty labels (from
// consecutive or leading dots) are labels like any other.
template <class FindChild, class Step>
void walk_labels(std::string_view name, FindChild&& find_child, Step&& step) {
  size_t r = static_cast<size_t>(std::count(name.begin(), name.end(), '.'));
  size_t end = name.size();
  uint32_t node = 0;
  for (;;) {
    const size_t start = r > 0 ? label_start(name, end) : 0;
    node = find_child(node, name.substr(start, end - start));
    if (node == DomainTrieCore::kNone) return;
    if (!step(node, r) || r == 0) return;
    --r;
    end = start - 1;
  }
}

// A search of a large sealed trie reads its arrays at random places, and a
// page walk for each read costs about what the read does. collapse_to_huge_pages
// asks the kernel to back the whole 2 MiB pages inside [data, data + size) with
// huge pages now (MADV_COLLAPSE, Linux 6.1; the C library may not name it).
// Only pages the array already fills are touched, so the memory held stays
// the same; small arrays, and kernels without it, are left as they are.
constexpr int kMadvCollapse = 25;
constexpr uintptr_t kHugePageBytes = uintptr_t{2} << 20;

void collapse_to_huge_pages(const void* data, size_t size) noexcept {
  const auto start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const uintptr_t end = (start + size) & ~(kHugePageBytes - 1);
  if (end <= begin) return;
  (void)madvise(reinterpret_cast<void*>(begin), end - begin, kMadvCollapse);  // advice only
}

}  // namespace

// BuildingView answers the walk's questions from the building form.
class BuildingView {
 public:
  BuildingView(const DomainTrieCore& t, bool fold) : t_(t), fold_(fold) {}

  uint32_t child(uint32_t node, std::string_view label) const {
    if (fold_ && has_ascii_upper(label)) {
      if (label.size() <= kFoldBufferBytes) {
        char buf[kFoldBufferBytes];
        for (size_t i = 0; i < label.size(); ++i)
          buf[i] = static_cast<char>(fold_ascii(static_cast<unsigned char>(label[i])));
        return lookup(node, std::string_view(buf, label.size()));
      }
      std::string copy(label);
      for (char& c : copy) c = static_cast<char>(fold_ascii(static_cast<unsigned char>(c)));
      return lookup(node, copy);
    }
    return lookup(node, label);
  }

  uint32_t flags(uint32_t node) const noexcept {
    const auto& n = t_.nodes_[node];
    return (n.slots[0] != DomainTrieCore::kNone ? 1u : 0u) |
           (n.slots[1] != DomainTrieCore::kNone ? 2u : 0u) |
           (n.slots[2] != DomainTrieCore::kNone ? 4u : 0u);
  }

 private:
  uint32_t lookup(uint32_t node, std::string_view label) const noexcept {
    const uint32_t id = t_.labels_.find(label);
    if (id == LabelTable::kMissing) return DomainTrieCore::kNone;
    const uint32_t c = t_.children_.find(node, id);
    return c == 0 ? DomainTrieCore::kNone : c;
  }

  const DomainTrieCore& t_;
  bool fold_;
};

// SealedView answers the walk's questions from the sealed form; with Fold the
// wanted label's ASCII capitals compare as lower case.
template <bool Fold>
class SealedView {
 public:
  explicit SealedView(const DomainTrieCore& t)
      : nodes_(t.sealed_nodes_.data()), arena_(t.label_arena_.data()),
        block_counts_(t.block_counts_.data()), wide_(t.wide_slots_.empty() ? nullptr : t.wide_slots_.data()),
        wide_mask_(t.wide_slots_.size() - 1), wide_shift_(t.wide_shift_) {}

  // child: search over the node's contiguous, sorted child range. Labels
  // under one node are distinct, so any correct search of the sorted range
  // finds the same child as plain halving. Each halving step waits for two
  // dependent cache misses (the node, then its label in the arena), so wide
  // ranges are cut kFanout ways per round instead: the pivots' nodes and
  // labels are fetched together, and a round costs about what one halving
  // step does.
  uint32_t child(uint32_t node, std::string_view label) const noexcept {
    uint32_t lo = nodes_[node].child_and_flags & kFirstChildMask;
    uint32_t hi = nodes_[node + 1].child_and_flags & kFirstChildMask;
    if (wide_ != nullptr && hi - lo >= kWideNodeChildren && (!Fold || label.size() <= kFoldBufferBytes))
      return wide_child(node, lo, hi, label);
    while (hi - lo > kFanout) {
      const uint32_t step = (hi - lo) / kFanout;
      for (uint32_t j = 1; j < kFanout; ++j) prefetch_label(lo + j * step);
      uint32_t next_hi = hi;
      uint32_t next_lo = lo;
      for (uint32_t j = 1; j < kFanout; ++j) {
        const uint32_t p = lo + j * step;
        const int c = compare(p, label);
        if (c == 0) return p;
        if (c > 0) {
          next_hi = p;
          break;
        }
        next_lo = p + 1;
      }
      lo = next_lo;
      hi = next_hi;
    }
    if (lo < hi) prefetch_value_index(lo);
    for (uint32_t p = lo; p < hi; ++p) prefetch_label(p);
    for (uint32_t p = lo; p < hi; ++p) {
      const int c = compare(p, label);
      if (c == 0) return p;
      if (c > 0) break;
    }
    return DomainTrieCore::kNone;
  }

  uint32_t flags(uint32_t node) const noexcept {
    return nodes_[node].child_and_flags >> kFlagShift;
  }

 private:
  // wide_child probes the wide-node table. A slot carries the label offset,
  // so the label compare does not wait for the child's node; the child
  // belongs to `node` exactly when it lies in its range [lo, hi).
  uint32_t wide_child(uint32_t node, uint32_t lo, uint32_t hi, std::string_view label) const noexcept {
    char folded[Fold ? kFoldBufferBytes : 1];
    if constexpr (Fold) {
      for (size_t i = 0; i < label.size(); ++i)
        folded[i] = static_cast<char>(fold_ascii(static_cast<unsigned char>(label[i])));
      label = std::string_view(folded, label.size());
    }
    for (size_t i = static_cast<size_t>(hash_piece(hash_label(label), node) >> wide_shift_);;
         i = (i + 1) & wide_mask_) {
      const uint64_t slot = wide_[i];
      if (slot == 0) return DomainTrieCore::kNone;
      const auto child = static_cast<uint32_t>(slot);
      if (child < lo || child >= hi) continue;
      // The walk reads the child's node next, and a hit its value index:
      // fetched while the label compares, not one after another.
      __builtin_prefetch(nodes_ + child);
      prefetch_value_index(child);
      if (compare_at(static_cast<uint32_t>(slot >> 32), label) == 0) return child;
    }
  }

  int compare(uint32_t node, std::string_view want) const noexcept {
    return compare_at(nodes_[node].label_offset, want);
  }

  // compare_at orders the stored label at `offset` against `want`: bytewise
  // as unsigned bytes, a label that is a prefix of the other first. A stored
  // label ends at its '.', a byte no label contains.
  int compare_at(uint32_t offset, std::string_view want) const noexcept {
    const auto* stored = reinterpret_cast<const unsigned char*>(arena_) + offset;
    const auto* w = reinterpret_cast<const unsigned char*>(want.data());
    for (size_t i = 0; i < want.size(); ++i) {
      const unsigned char s = stored[i];
      if (s == '.') return -1;
      const unsigned char c = Fold ? fold_ascii(w[i]) : w[i];
      if (s != c) return s < c ? -1 : 1;
    }
    return stored[want.size()] == '.' ? 0 : 1;
  }

  static constexpr uint32_t kFanout = 16;

  // prefetch_value_index fetches what the value index of `node` reads: its
  // block's count and the nodes of the block before it. A search that ends
  // at a node then does not wait for them one after another.
  void prefetch_value_index(uint32_t node) const noexcept {
    __builtin_prefetch(block_counts_ + node / kSealedBlockNodes);
    __builtin_prefetch(nodes_ + (node - node % kSealedBlockNodes));
  }

  void prefetch_label(uint32_t node) const noexcept {
    __builtin_prefetch(arena_ + nodes_[node].label_offset);
  }

  const SealedNode* nodes_;
  const char* arena_;
  const uint32_t* block_counts_;
  const uint64_t* wide_;
  size_t wide_mask_;
  unsigned wide_shift_;
};

namespace {

// search_in runs the search walk: an exact entry of the whole name ends it;
// otherwise the deepest wildcard wins, a one-level entry before an any-depth
// entry on the same node.
template <class View>
DomainTrieCore::Hit search_in(const View& view, std::string_view name) {
  DomainTrieCore::Hit answer;
  walk_labels(
      name, [&](uint32_t node, std::string_view label) { return view.child(node, label); },
      [&](uint32_t node, size_t r) {
        const uint32_t f = view.flags(node);
        if (r == 0) {
          if (f & 1u) answer = {node, 0};
          return false;
        }
        if (r == 1 && (f & 2u))
          answer = {node, 1};
        else if (f & 4u)
          answer = {node, 2};
        return true;
      });
  return answer;
}

// min_in collects every matching entry's value: the exact one of the whole
// name, the one-level and any-depth ones one label short of it, and the
// any-depth ones of shorter suffixes.
template <class View, class ValueAt>
std::optional<uint32_t> min_in(const View& view, std::string_view name, ValueAt&& value_at) {
  std::optional<uint32_t> best;
  auto take = [&](uint32_t node, uint32_t slot) {
    const uint32_t v = value_at(node, slot);
    if (!best || v < *best) best = v;
  };
  walk_labels(
      name, [&](uint32_t node, std::string_view label) { return view.child(node, label); },
      [&](uint32_t node, size_t r) {
        const uint32_t f = view.flags(node);
        if (r == 0) {
          if (f & 1u) take(node, 0);
        } else {
          if (r == 1 && (f & 2u)) take(node, 1);
          if (f & 4u) take(node, 2);
        }
        return true;
      });
  return best;
}

}  // namespace

void DomainTrieCore::ensure_root() {
  if (!nodes_.empty()) return;
  labels_.intern("");
  nodes_.push_back(BuildNode{{kNone, kNone, kNone}, 0});
}

uint32_t DomainTrieCore::ensure_path(std::string_view domain) {
  ensure_root();
  uint32_t node = 0;
  size_t end = domain.size();
  for (size_t depth = 0;; ++depth) {
    const size_t start = label_start(domain, end);
    const std::string_view label = domain.substr(start, end - start);
    if (depth < last_path_.size() && labels_.text(last_path_[depth].label) == label) {
      node = last_path_[depth].node;
    } else {
      // The steps below this one hang under another node now.
      last_path_.resize(depth);
      uint32_t id = labels_.find(label);
      if (id == LabelTable::kMissing) {
        if (labels_.size() >= kMaxLabelIds) throw std::length_error("label id overflow");
        id = labels_.intern(label);
      }
      uint32_t child = children_.find(node, id);
      if (child == 0) {
        if (nodes_.size() >= kMaxBuildNodes) throw std::length_error("node index overflow");
        child = static_cast<uint32_t>(nodes_.size());
        // Room first, so that a failed allocation leaves no half-entered node.
        if (nodes_.size() == nodes_.capacity()) nodes_.reserve(nodes_.size() * 2);
        children_.insert(node, id, child);
        nodes_.push_back(BuildNode{{kNone, kNone, kNone}, id});
      }
      node = child;
      last_path_.push_back(PathStep{id, node});
    }
    if (start == 0) return node;
    end = start - 1;
  }
}

uint32_t DomainTrieCore::claim(uint32_t node, DomainEntryKind kind) {
  uint32_t& slot = nodes_[node].slots[static_cast<size_t>(kind)];
  if (slot != kNone) return 0;
  // The last id stays free: it means "no value".
  if (value_count_ >= kMaxValues - 1) throw std::length_error("value index overflow");
  slot = static_cast<uint32_t>(value_count_++);
  return 1;
}

void DomainTrieCore::reserve(size_t names) {
  if (sealed_) return;
  ensure_root();
  nodes_.reserve(nodes_.size() + names);
  labels_.reserve(labels_.size() + names);
  children_.reserve(children_.size() + names);
}

uint32_t DomainTrieCore::insert(std::string_view domain, DomainEntryKind kind) {
  if (sealed_) return 0;
  return claim(ensure_path(domain), kind);
}

uint32_t DomainTrieCore::insert_suffix(std::string_view domain) {
  if (sealed_) return 0;
  const uint32_t node = ensure_path(domain);
  uint32_t fresh = claim(node, DomainEntryKind::OneLevel);
  fresh += claim(node, DomainEntryKind::AnyDepth);
  fresh += claim(node, DomainEntryKind::Exact);
  entry_count_ += 3;
  return fresh;
}

std::optional<uint32_t> DomainTrieCore::insert_pattern(std::string_view pattern) {
  // Insertions into a sealed trie are dropped; reporting them as made would
  // also let the entry count grow for entries that do not exist.
  if (sealed_) return std::nullopt;
  std::string_view text = common::trim_white_space(pattern);
  std::string lowered;
  if (needs_lowering(text)) {
    lowered = common::to_lower_full(text);
    text = lowered;
  }
  if (text.empty()) return std::nullopt;

  // Patterns are stored as written after trimming and lower-casing; a
  // trailing dot is not removed, so such a pattern keeps an empty last label
  // and, as searches strip trailing dots from names, matches no name.
  uint32_t fresh = 0;
  if (text.starts_with("+.")) {
    const std::string_view rest = text.substr(2);
    if (rest.empty()) return std::nullopt;
    const uint32_t node = ensure_path(rest);
    fresh += claim(node, DomainEntryKind::OneLevel);
    fresh += claim(node, DomainEntryKind::AnyDepth);
    entry_count_ += 2;
  } else if (text.starts_with("*.")) {
    const std::string_view rest = text.substr(2);
    if (rest.empty()) return std::nullopt;
    fresh += claim(ensure_path(rest), DomainEntryKind::OneLevel);
    entry_count_ += 1;
  } else if (text.starts_with(".")) {
    const std::string_view rest = text.substr(1);
    if (rest.empty()) return std::nullopt;
    fresh += claim(ensure_path(rest), DomainEntryKind::AnyDepth);
    entry_count_ += 1;
  } else {
    fresh += claim(ensure_path(text), DomainEntryKind::Exact);
    entry_count_ += 1;
  }
  return fresh;
}

std::vector<uint32_t> DomainTrieCore::seal(SealMode mode) {
  if (sealed_) return {};
  ensure_root();
  const size_t count = nodes_.size();
  // Every limit is checked before anything changes.
  if (count >= kMaxSealedNodes)
    throw std::length_error("DomainTrie: sealed form supports at most 2^29 nodes");
  if (labels_.arena_size() >= kMaxLabelArenaBytes)
    throw std::length_error("DomainTrie: label arena exceeds u32 range");
  if (value_count_ >= kMaxValues) throw std::length_error("value index overflow");

  // Child lists: count per parent, running offsets, scatter. Each entry is
  // keyed by the bytewise rank of its label, so sorting a list is sorting
  // integers; a parent's children carry distinct labels.
  std::vector<uint32_t> first(count + 1, 0);
  children_.for_each([&](uint32_t parent, uint32_t, uint32_t) { ++first[parent + 1]; });
  for (size_t i = 1; i <= count; ++i) first[i] += first[i - 1];
  const std::vector<uint32_t> rank = labels_.ranks();
  std::vector<uint64_t> kids(count - 1);
  {
    std::vector<uint32_t> fill(first.begin(), first.end() - 1);
    children_.for_each([&](uint32_t parent, uint32_t label, uint32_t child) {
      kids[fill[parent]++] = (static_cast<uint64_t>(rank[label]) << 32) | child;
    });
  }
  for (size_t p = 0; p < count; ++p) std::sort(kids.begin() + first[p], kids.begin() + first[p + 1]);

  // Breadth-first numbering: a node's first child is the queue length when
  // the node is taken from the queue.
  std::vector<uint32_t> order;
  std::vector<uint32_t> first_child;
  order.reserve(count);
  first_child.reserve(count);
  order.push_back(0);
  for (size_t q = 0; q < order.size(); ++q) {
    const uint32_t old = order[q];
    first_child.push_back(static_cast<uint32_t>(order.size()));
    for (uint32_t k = first[old]; k < first[old + 1]; ++k)
      order.push_back(static_cast<uint32_t>(kids[k]));
  }

  std::vector<SealedNode> sealed_nodes;
  std::vector<uint32_t> block_counts;
  std::vector<uint32_t> value_ids;
  sealed_nodes.reserve(count + 1);
  block_counts.reserve((count + kSealedBlockNodes - 1) / kSealedBlockNodes);
  value_ids.reserve(value_count_);
  for (size_t q = 0; q < count; ++q) {
    if (q % kSealedBlockNodes == 0) {
      if (value_ids.size() >= kMaxValues) throw std::length_error("value index overflow");
      block_counts.push_back(static_cast<uint32_t>(value_ids.size()));
    }
    const BuildNode& n = nodes_[order[q]];
    uint32_t flags = 0;
    for (uint32_t s = 0; s < 3; ++s) {
      if (n.slots[s] == kNone) continue;
      flags |= 1u << s;
      value_ids.push_back(n.slots[s]);
    }
    sealed_nodes.push_back(SealedNode{static_cast<uint32_t>(labels_.offset(n.label)),
                                      first_child[q] | (flags << kFlagShift)});
  }
  sealed_nodes.push_back(SealedNode{0, static_cast<uint32_t>(count)});

  label_arena_ = labels_.take_arena();
  label_arena_.shrink_to_fit();
  sealed_nodes_ = std::move(sealed_nodes);
  block_counts_ = std::move(block_counts);
  // Assigned fresh objects, not `= {}`: that picks the initializer-list
  // assignment, which empties a vector but keeps its memory.
  nodes_ = std::vector<BuildNode>();
  children_ = ChildTable();
  last_path_ = std::vector<PathStep>();
  sealed_ = true;
  if (mode == SealMode::WideIndex) build_wide_index();
  collapse_to_huge_pages(sealed_nodes_.data(), sealed_nodes_.size() * sizeof(SealedNode));
  collapse_to_huge_pages(label_arena_.data(), label_arena_.size());
  collapse_to_huge_pages(wide_slots_.data(), wide_slots_.size() * sizeof(uint64_t));
  return value_ids;
}

void DomainTrieCore::build_wide_index() {
  const size_t count = sealed_nodes_.size() - 1;
  auto range = [&](size_t node) {
    return std::pair<uint32_t, uint32_t>(sealed_nodes_[node].child_and_flags & kFirstChildMask,
                                         sealed_nodes_[node + 1].child_and_flags & kFirstChildMask);
  };
  size_t wide_children = 0;
  for (size_t node = 0; node < count; ++node) {
    const auto [lo, hi] = range(node);
    if (hi - lo >= kWideNodeChildren) wide_children += hi - lo;
  }
  if (wide_children == 0) return;
  // At most half full, so that misses end after a short probe.
  const size_t slots = std::bit_ceil(2 * wide_children);
  wide_slots_.assign(slots, 0);
  wide_shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots));
  const size_t mask = slots - 1;
  for (size_t node = 0; node < count; ++node) {
    const auto [lo, hi] = range(node);
    if (hi - lo < kWideNodeChildren) continue;
    for (uint32_t child = lo; child < hi; ++child) {
      const uint32_t offset = sealed_nodes_[child].label_offset;
      const char* text = label_arena_.data() + offset;
      const auto* dot = static_cast<const char*>(std::memchr(text, '.', label_arena_.size() - offset));
      const std::string_view label(text, static_cast<size_t>(dot - text));
      size_t i = static_cast<size_t>(hash_piece(hash_label(label), node) >> wide_shift_);
      while (wide_slots_[i] != 0) i = (i + 1) & mask;
      wide_slots_[i] = child | (static_cast<uint64_t>(offset) << 32);
    }
  }
}

bool DomainTrieCore::lookup_allowed() const noexcept {
  // No entry counted: nothing to find, and nothing is looked at.
  return entry_count_ != 0 && (sealed_ || !nodes_.empty());
}

DomainTrieCore::Hit DomainTrieCore::search(std::string_view name) const noexcept {
  if (!lookup_allowed()) return {};
  name = strip_trailing_dots(common::trim_white_space(name));
  if (name.empty()) return {};
  const bool fold = has_ascii_upper(name);
  if (!sealed_) return search_in(BuildingView(*this, fold), name);
  if (fold) return search_in(SealedView<true>(*this), name);
  return search_in(SealedView<false>(*this), name);
}

uint32_t DomainTrieCore::value_index(Hit hit) const noexcept {
  if (!sealed_) return nodes_[hit.node].slots[hit.slot];
  // Values lie node after node: the count before the node's block, plus the
  // flags of the nodes before it within the block, plus its own earlier slots.
  const uint32_t block_start = hit.node - hit.node % kSealedBlockNodes;
  uint32_t index = block_counts_[hit.node / kSealedBlockNodes];
  for (uint32_t j = block_start; j < hit.node; ++j)
    index += kFlagCount[sealed_nodes_[j].child_and_flags >> kFlagShift];
  const uint32_t own = (sealed_nodes_[hit.node].child_and_flags >> kFlagShift) & ((1u << hit.slot) - 1);
  return index + kFlagCount[own];
}

std::optional<uint32_t> DomainTrieCore::lookup_min(std::string_view name,
                                                    std::span<const uint32_t> values) const noexcept {
  if (!lookup_allowed()) return std::nullopt;
  name = strip_trailing_dots(name);
  if (name.empty()) return std::nullopt;
  auto value_at = [&](uint32_t node, uint32_t slot) { return values[value_index({node, slot})]; };
  if (!sealed_) {
    if (children_.empty()) return std::nullopt;
    return min_in(BuildingView(*this, /*fold=*/true), name, value_at);
  }
  return min_in(SealedView<true>(*this), name, value_at);
}

DomainTrieStats DomainTrieCore::stats() const noexcept {
  DomainTrieStats s;
  s.values = value_count_;
  if (sealed_) {
    s.nodes = sealed_nodes_.size() - 1;
    s.labels = static_cast<size_t>(std::count(label_arena_.begin(), label_arena_.end(), '.'));
    s.structure_bytes = sealed_nodes_.size() * sizeof(SealedNode) +
                        block_counts_.size() * sizeof(uint32_t) + label_arena_.size() +
                        wide_slots_.size() * sizeof(uint64_t);
  } else {
    s.nodes = nodes_.size();
    s.labels = labels_.size();
    s.structure_bytes = nodes_.capacity() * sizeof(BuildNode) + children_.memory_bytes() +
                        labels_.memory_bytes();
  }
  return s;
}

}  // namespace vesk::trie::detail
