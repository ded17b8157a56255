#include "trie/building_tables.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace vesk::trie::detail {
namespace {

constexpr size_t kInitialSlots = 16;

// Tables grow when half full: misses, common in DNS lookups, stay short.
constexpr bool over_load(size_t used, size_t slots) noexcept { return 2 * used >= slots; }

// A label's slot keeps the top 32 bits of its hash as its tag, and its home
// slot comes from the tag alone, so growing re-places labels without hashing
// their texts again.
uint32_t tag_of(uint64_t hash) noexcept { return static_cast<uint32_t>(hash >> 32); }
size_t home_of(uint32_t tag, unsigned shift) noexcept {
  return static_cast<size_t>((static_cast<uint64_t>(tag) << 32) >> shift);
}

}  // namespace

uint64_t hash_label(std::string_view label) noexcept {
  uint64_t state = 0;
  size_t i = 0;
  for (; i + 8 <= label.size(); i += 8) {
    uint64_t piece;
    std::memcpy(&piece, label.data() + i, 8);
    state = hash_piece(state, piece);
  }
  if (i < label.size()) {
    uint64_t piece = 0;
    std::memcpy(&piece, label.data() + i, label.size() - i);
    state = hash_piece(state, piece);
  }
  return hash_piece(state, label.size());
}

size_t ChildTable::home(uint32_t parent, uint32_t label) const noexcept {
  const uint64_t key = (static_cast<uint64_t>(parent) << 32) | label;
  return static_cast<size_t>(hash_piece(0, key) >> shift_);
}

uint32_t ChildTable::find(uint32_t parent, uint32_t label) const noexcept {
  if (size_ == 0) return 0;
  const size_t mask = slots_.size() - 1;
  for (size_t i = home(parent, label);; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.child == 0) return 0;
    if (s.parent == parent && s.label == label) return s.child;
  }
}

void ChildTable::insert(uint32_t parent, uint32_t label, uint32_t child) {
  if (over_load(size_ + 1, slots_.size())) grow();
  const size_t mask = slots_.size() - 1;
  size_t i = home(parent, label);
  while (slots_[i].child != 0) i = (i + 1) & mask;
  slots_[i] = {parent, label, child};
  ++size_;
}

void ChildTable::reserve(size_t pairs) {
  if (pairs == 0 || !over_load(pairs, slots_.size())) return;
  resize_slots(std::max(kInitialSlots, std::bit_ceil(2 * pairs + 1)));
}

void ChildTable::grow() { resize_slots(slots_.empty() ? kInitialSlots : slots_.size() * 2); }

void ChildTable::resize_slots(size_t n) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(n, Slot{0, 0, 0});
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(n));
  const size_t mask = n - 1;
  for (const Slot& s : old) {
    if (s.child == 0) continue;
    size_t i = home(s.parent, s.label);
    while (slots_[i].child != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

std::string_view LabelTable::text(uint32_t id) const noexcept {
  const uint64_t begin = offsets_[id];
  const uint64_t end = id + 1 < offsets_.size() ? offsets_[id + 1] : bytes_.size();
  return std::string_view(bytes_).substr(begin, end - begin - 1);  // without its '.'
}

uint32_t LabelTable::find(std::string_view label) const noexcept {
  if (offsets_.empty()) return kMissing;
  const uint64_t hash = hash_label(label);
  const uint32_t tag = tag_of(hash);
  const size_t mask = slots_.size() - 1;
  for (size_t i = home_of(tag, shift_);; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.id_plus_one == 0) return kMissing;
    if (s.tag == tag && text(s.id_plus_one - 1) == label) return s.id_plus_one - 1;
  }
}

uint32_t LabelTable::intern(std::string_view label) {
  if (over_load(offsets_.size() + 1, slots_.size())) grow();
  const auto id = static_cast<uint32_t>(offsets_.size());
  offsets_.push_back(bytes_.size());
  bytes_.append(label);
  bytes_.push_back('.');
  place(Slot{id + 1, tag_of(hash_label(label))});
  return id;
}

void LabelTable::place(Slot slot) noexcept {
  const size_t mask = slots_.size() - 1;
  size_t i = home_of(slot.tag, shift_);
  while (slots_[i].id_plus_one != 0) i = (i + 1) & mask;
  slots_[i] = slot;
}

void LabelTable::reserve(size_t labels) {
  offsets_.reserve(labels);
  if (labels == 0 || !over_load(labels, slots_.size())) return;
  resize_slots(std::max(kInitialSlots, std::bit_ceil(2 * labels + 1)));
}

void LabelTable::grow() { resize_slots(slots_.empty() ? kInitialSlots : slots_.size() * 2); }

void LabelTable::resize_slots(size_t n) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(n, Slot{0, 0});
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(n));
  for (const Slot& s : old)
    if (s.id_plus_one != 0) place(s);
}

std::vector<uint32_t> LabelTable::ranks() const {
  // Each label is keyed by its first 8 bytes as a big-endian number, padded
  // with zero bytes, which keeps the number's order consistent with the
  // text's; only labels whose numbers tie are compared as text. The keys are
  // sorted by radix: a comparison sort fell back to heap sort on the label
  // orders that numbered lists give, and read the keys at random.
  struct Keyed {
    uint64_t head;
    uint32_t id;
  };
  const size_t n = offsets_.size();
  std::vector<Keyed> by_text(n);
  std::vector<Keyed> spare(n);
  // Counts of every key byte, by byte position (0 the lowest).
  std::vector<std::array<uint32_t, 256>> counts(8, std::array<uint32_t, 256>{});
  for (uint32_t id = 0; id < n; ++id) {
    const std::string_view t = text(id);
    unsigned char head[8] = {};
    std::memcpy(head, t.data(), std::min<size_t>(t.size(), 8));
    uint64_t key = 0;
    for (unsigned char b : head) key = key << 8 | b;
    by_text[id] = {key, id};
    for (unsigned byte = 0; byte < 8; ++byte) ++counts[byte][(key >> (8 * byte)) & 0xff];
  }
  // Stable passes from the lowest byte up; a byte every key shares moves
  // nothing and is skipped.
  for (unsigned byte = 0; byte < 8; ++byte) {
    auto& count = counts[byte];
    if (std::find(count.begin(), count.end(), n) != count.end()) continue;
    uint32_t next = 0;
    for (uint32_t& c : count) next += std::exchange(c, next);
    for (const Keyed& k : by_text) spare[count[(k.head >> (8 * byte)) & 0xff]++] = k;
    by_text.swap(spare);
  }
  // string_view compares through char_traits<char>, i.e. as unsigned bytes,
  // and orders a prefix before its extensions.
  for (size_t lo = 0; lo < n;) {
    size_t hi = lo + 1;
    while (hi < n && by_text[hi].head == by_text[lo].head) ++hi;
    if (hi - lo > 1)
      std::sort(by_text.begin() + static_cast<std::ptrdiff_t>(lo), by_text.begin() + static_cast<std::ptrdiff_t>(hi),
                [this](const Keyed& a, const Keyed& b) { return text(a.id) < text(b.id); });
    lo = hi;
  }
  std::vector<uint32_t> rank(n);
  for (uint32_t r = 0; r < n; ++r) rank[by_text[r].id] = r;
  return rank;
}

std::string LabelTable::take_arena() {
  std::string arena = std::move(bytes_);
  // Fresh objects: `= {}` would keep the vectors' memory.
  bytes_ = std::string();
  offsets_ = std::vector<uint64_t>();
  slots_ = std::vector<Slot>();
  shift_ = 64;
  return arena;
}

}  // namespace vesk::trie::detail
