// CompactLines: a list of text lines held as one block of text and the end
// offset of each line. A rule list of 100,000 lines costs two allocations
// and about 4 bytes per line beside its text, where a vector of strings
// costs one allocation and 32 bytes or more per line; copying it (a reload,
// an edit) copies two buffers. Lines are read as string_views, valid until
// the next change to the list. Edits in the middle move the text after the
// edit, as a vector's would move its elements.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::config {

class CompactLines {
 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using reference = std::string_view;
    using pointer = void;

    const_iterator() = default;
    std::string_view operator*() const { return (*list_)[index_]; }
    std::string_view operator[](difference_type n) const { return (*list_)[index_ + static_cast<std::size_t>(n)]; }
    const_iterator& operator++() { ++index_; return *this; }
    const_iterator operator++(int) { auto t = *this; ++index_; return t; }
    const_iterator& operator--() { --index_; return *this; }
    const_iterator operator--(int) { auto t = *this; --index_; return t; }
    const_iterator& operator+=(difference_type n) { index_ += static_cast<std::size_t>(n); return *this; }
    const_iterator& operator-=(difference_type n) { index_ -= static_cast<std::size_t>(n); return *this; }
    friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
    friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
    friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.index_ <=> b.index_; }
    // The line's position in the list.
    std::size_t index() const { return index_; }

   private:
    friend class CompactLines;
    const_iterator(const CompactLines* list, std::size_t index) : list_(list), index_(index) {}
    const CompactLines* list_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;
  using value_type = std::string_view;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = std::string_view;
  using const_reference = std::string_view;

  CompactLines() = default;
  CompactLines(std::initializer_list<std::string_view> lines);
  // From a list of strings (a document edit, a request body): implicit, so
  // that such a list assigns to the field as it did when the field was one.
  CompactLines(const std::vector<std::string>& lines);  // NOLINT(google-explicit-constructor)
  template <std::input_iterator It, std::sentinel_for<It> End>
  CompactLines(It first, End last) {
    for (; first != last; ++first) push_back(std::string_view(*first));
  }

  std::size_t size() const noexcept { return ends_.size(); }
  bool empty() const noexcept { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const noexcept {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  std::string_view front() const noexcept { return (*this)[0]; }
  std::string_view back() const noexcept { return (*this)[size() - 1]; }
  const_iterator begin() const noexcept { return {this, 0}; }
  const_iterator end() const noexcept { return {this, size()}; }
  std::reverse_iterator<const_iterator> rbegin() const noexcept { return std::reverse_iterator(end()); }
  std::reverse_iterator<const_iterator> rend() const noexcept { return std::reverse_iterator(begin()); }
  // The bytes of all lines together, without separators.
  std::size_t text_size() const noexcept { return text_.size(); }

  void reserve(std::size_t lines, std::size_t text_bytes);
  void push_back(std::string_view line);
  // Inserts before `at`; returns the position of the first inserted line.
  const_iterator insert(const_iterator at, std::string_view line);
  template <std::input_iterator It, std::sentinel_for<It> End>
  const_iterator insert(const_iterator at, It first, End last) {
    // Copied out first: the source may be this list.
    return insert_block(at.index_, CompactLines(first, last));
  }
  const_iterator erase(const_iterator at);
  const_iterator erase(const_iterator first, const_iterator last);
  void replace(std::size_t index, std::string_view line);
  // Drops the lines `pred` accepts; returns how many went.
  template <class Pred>
  std::size_t erase_if(Pred pred) {
    CompactLines kept;
    kept.reserve(size(), text_.size());
    for (std::string_view line : *this)
      if (!pred(line)) kept.push_back(line);
    const std::size_t gone = size() - kept.size();
    if (gone != 0) *this = std::move(kept);
    return gone;
  }
  void clear() noexcept;
  // Gives back the spare capacity growth left; for a list that is final.
  void shrink_to_fit();

  std::vector<std::string> to_vector() const;

  friend bool operator==(const CompactLines& a, const CompactLines& b) {
    return a.ends_ == b.ends_ && a.text_ == b.text_;
  }

 private:
  const_iterator insert_block(std::size_t index, const CompactLines& lines);

  std::string text_;
  std::vector<std::uint32_t> ends_;
};

}  // namespace vesk::config
