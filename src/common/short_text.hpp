// ShortText: an immutable string value that is cheap to copy. Texts of up to
// 23 bytes live inline in the 24-byte object (a copy is a 24-byte memcpy, no
// allocation); longer texts live in one shared, reference-counted heap block
// (a copy is an atomic increment). Used for host names, process names and
// the other texts of connection metadata, which are copied into every
// connection record.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vesk::common {

class ShortText {
 public:
  static constexpr std::size_t kInlineCapacity = 23;

  ShortText() noexcept = default;
  // Implicit: a ShortText stands wherever a text is expected.
  ShortText(std::string_view text);  // NOLINT(google-explicit-constructor)
  ShortText(const char* text) : ShortText(std::string_view(text)) {}  // NOLINT
  ShortText(const std::string& text) : ShortText(std::string_view(text)) {}  // NOLINT

  ShortText(const ShortText& other) noexcept {
    std::memcpy(raw_, other.raw_, sizeof raw_);
    if (is_heap()) heap()->refs.fetch_add(1, std::memory_order_relaxed);
  }
  ShortText(ShortText&& other) noexcept {
    std::memcpy(raw_, other.raw_, sizeof raw_);
    other.raw_[kTagIndex] = 0;
  }
  ShortText& operator=(const ShortText& other) noexcept {
    if (this != &other) {
      ShortText copy(other);
      swap(copy);
    }
    return *this;
  }
  ShortText& operator=(ShortText&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(raw_, other.raw_, sizeof raw_);
      other.raw_[kTagIndex] = 0;
    }
    return *this;
  }
  ~ShortText() { release(); }

  void swap(ShortText& other) noexcept {
    unsigned char tmp[sizeof raw_];
    std::memcpy(tmp, raw_, sizeof raw_);
    std::memcpy(raw_, other.raw_, sizeof raw_);
    std::memcpy(other.raw_, tmp, sizeof raw_);
  }

  std::string_view view() const noexcept {
    if (is_heap()) {
      const Heap* h = heap();
      return {reinterpret_cast<const char*>(h + 1), h->size};
    }
    return {reinterpret_cast<const char*>(raw_), raw_[kTagIndex]};
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return !is_heap() && raw_[kTagIndex] == 0; }
  // True when the text is stored in the object itself.
  bool is_inline() const noexcept { return !is_heap(); }

  friend bool operator==(const ShortText& a, const ShortText& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const ShortText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const ShortText& a, const std::string& b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend bool operator==(const ShortText& a, const char* b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const ShortText& a, const ShortText& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const ShortText& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }

 private:
  struct Heap {
    std::atomic<std::size_t> refs;
    std::size_t size;
    // The text follows the header.
  };
  static constexpr std::size_t kTagIndex = 23;
  static constexpr unsigned char kHeapTag = 0xff;

  bool is_heap() const noexcept { return raw_[kTagIndex] == kHeapTag; }
  Heap* heap() const noexcept {
    Heap* h;
    std::memcpy(&h, raw_, sizeof h);
    return h;
  }
  void release() noexcept;

  // Bytes 0..22: inline text, or the Heap pointer in the first 8 bytes.
  // Byte 23: inline length (0..23) or kHeapTag.
  alignas(8) unsigned char raw_[24] = {};
};

static_assert(sizeof(ShortText) == 24);

// push_ascii_lowercase returns the text with A-Z turned to a-z and every
// other byte unchanged.
ShortText push_ascii_lowercase(std::string_view text);
// push_ascii_lowercase appends the text to `out`, A-Z turned to a-z.
void push_ascii_lowercase(std::string& out, std::string_view text);

}  // namespace vesk::common

template <>
struct std::hash<vesk::common::ShortText> {
  std::size_t operator()(const vesk::common::ShortText& t) const noexcept {
    return std::hash<std::string_view>{}(t.view());
  }
};

template <>
struct fmt::formatter<vesk::common::ShortText> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const vesk::common::ShortText& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(t.view(), ctx);
  }
};
