// The two hash maps of the trie's building form: label text -> label id, and
// (parent node, label id) -> child node. Both are open-addressing tables with
// linear probing over a cheap, unseeded, deterministic multiplicative hash, so
// that a build gives the same table on every run and lookups allocate nothing.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::trie::detail {

// hash_piece folds one 32- or 64-bit piece of a key into the hash state.
constexpr uint64_t hash_piece(uint64_t state, uint64_t piece) noexcept {
  return (piece ^ std::rotl(state, 29)) * 0x9E3779B97F4A7C15ull;
}

// hash_label hashes a label's bytes in 8-byte pieces, the length last.
uint64_t hash_label(std::string_view label) noexcept;

// ChildTable maps (parent, label id) to a child node index. Node 0, the root,
// is never a child, so 0 marks a free slot and a missing pair.
class ChildTable {
 public:
  // find returns the child of `parent` carrying `label`, or 0 when none.
  uint32_t find(uint32_t parent, uint32_t label) const noexcept;
  // insert enters a pair that find does not know; `child` is not 0.
  void insert(uint32_t parent, uint32_t label, uint32_t child);
  // reserve makes room for `pairs` pairs in all, so filling up to that many
  // never rehashes.
  void reserve(size_t pairs);
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  size_t memory_bytes() const noexcept { return slots_.capacity() * sizeof(Slot); }

  // for_each calls f(parent, label, child) for every pair, in slot order.
  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_)
      if (s.child != 0) f(s.parent, s.label, s.child);
  }

 private:
  struct Slot {
    uint32_t parent;
    uint32_t label;
    uint32_t child;
  };
  size_t home(uint32_t parent, uint32_t label) const noexcept;
  void grow();
  void resize_slots(size_t n);

  std::vector<Slot> slots_;
  size_t size_ = 0;
  unsigned shift_ = 64;
};

// LabelTable interns label texts. Every distinct text is stored once in one
// byte arena, in id order, each label followed by a '.' byte: exactly the
// label arena of the sealed form, which takes it over.
class LabelTable {
 public:
  static constexpr uint32_t kMissing = UINT32_MAX;

  // find returns the id of `label`, or kMissing.
  uint32_t find(std::string_view label) const noexcept;
  // intern adds a label that find does not know and returns its id, the
  // number of labels before it. The caller checks the id limit first.
  uint32_t intern(std::string_view label);
  // reserve makes room for `labels` labels in all.
  void reserve(size_t labels);

  size_t size() const noexcept { return offsets_.size(); }
  uint64_t offset(uint32_t id) const noexcept { return offsets_[id]; }
  std::string_view text(uint32_t id) const noexcept;
  size_t arena_size() const noexcept { return bytes_.size(); }
  size_t memory_bytes() const noexcept {
    return bytes_.capacity() + offsets_.capacity() * sizeof(uint64_t) +
           slots_.capacity() * sizeof(Slot);
  }

  // ranks returns, for every label id, its position among all labels sorted
  // bytewise (unsigned bytes, a prefix before its extensions).
  std::vector<uint32_t> ranks() const;
  // take_arena moves the arena out and leaves the table empty.
  std::string take_arena();

 private:
  struct Slot {
    uint32_t id_plus_one;  // 0: free
    uint32_t tag;          // top bits of the hash: the home slot, and most text compares skipped
  };
  void grow();
  void resize_slots(size_t n);
  void place(Slot slot) noexcept;

  std::string bytes_;
  std::vector<uint64_t> offsets_;
  std::vector<Slot> slots_;
  unsigned shift_ = 64;
};

}  // namespace vesk::trie::detail
