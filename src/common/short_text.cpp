#include "common/short_text.hpp"

#include <new>

namespace vesk::common {

ShortText::ShortText(std::string_view text) {
  if (text.size() <= kInlineCapacity) {
    if (!text.empty()) std::memcpy(raw_, text.data(), text.size());
    raw_[kTagIndex] = static_cast<unsigned char>(text.size());
    return;
  }
  void* block = ::operator new(sizeof(Heap) + text.size());
  Heap* h = new (block) Heap{{1}, text.size()};
  std::memcpy(reinterpret_cast<char*>(h + 1), text.data(), text.size());
  std::memcpy(raw_, &h, sizeof h);
  raw_[kTagIndex] = kHeapTag;
}

void ShortText::release() noexcept {
  if (!is_heap()) return;
  Heap* h = heap();
  // acq_rel: the last owner must see every other owner's reads finished.
  if (h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    h->~Heap();
    ::operator delete(h);
  }
  raw_[kTagIndex] = 0;
}

ShortText push_ascii_lowercase(std::string_view text) {
  bool has_upper = false;
  for (char c : text)
    if (c >= 'A' && c <= 'Z') {
      has_upper = true;
      break;
    }
  if (!has_upper) return ShortText(text);
  std::string lowered;
  push_ascii_lowercase(lowered, text);
  return ShortText(lowered);
}

void push_ascii_lowercase(std::string& out, std::string_view text) {
  // Sized once and written in place: a push per byte checks the capacity
  // each time, and rule lists lower-case every payload.
  const std::size_t at = out.size();
  // The size is returned as computed here: g++ 12's library hands the
  // operation the capacity, not the size asked for.
  out.resize_and_overwrite(at + text.size(), [&](char* p, std::size_t) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      p[at + i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return at + text.size();
  });
}

}  // namespace vesk::common
