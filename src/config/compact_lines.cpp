/*
 * Keeps in ends_[i] the offset just past line i in text_, so a line runs from the end before it (0
 * for the first) to its own end, and the last end equals the text size. Inserting, erasing or
 * replacing changes the text in one place and shifts the later ends by the same amount. Sizes are
 * checked before an offset is stored in 32 bits. Iterators hold a list pointer and an index, so
 * edits hand back positions, not pointers into the text.
 */
#include "config/compact_lines.hpp"

#include <limits>
#include <stdexcept>

namespace vesk::config {
namespace {

// Offsets are 32-bit: a list past 4 GiB of text is refused, not wrapped.
void check_compact_text_size(std::size_t bytes) {
  if (bytes > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("line list over 4 GiB");
}

}  // namespace

CompactLines::CompactLines(std::initializer_list<std::string_view> lines) : CompactLines(lines.begin(), lines.end()) {}

CompactLines::CompactLines(const std::vector<std::string>& lines) {
  std::size_t bytes = 0;
  // Summing first allows one reservation per buffer and refuses an oversized list before any line
  // is copied.
  for (const std::string& line : lines) bytes += line.size();
  reserve(lines.size(), bytes);
  for (const std::string& line : lines) push_back(line);
}

void CompactLines::reserve(std::size_t lines, std::size_t text_bytes) {
  check_compact_text_size(text_bytes);
  ends_.reserve(lines);
  text_.reserve(text_bytes);
}

void CompactLines::push_back(std::string_view line) {
  check_compact_text_size(text_.size() + line.size());
  // The end goes in first because taking it out again cannot fail: if the append throws, the list
  // is as it was.
  ends_.push_back(static_cast<std::uint32_t>(text_.size() + line.size()));
  try {
    text_.append(line);
  } catch (...) {
    ends_.pop_back();
    throw;
  }
}

CompactLines::const_iterator CompactLines::insert(const_iterator at, std::string_view line) {
  const std::size_t index = at.index_;
  if (index == size()) {
    push_back(line);
    return {this, index};
  }
  check_compact_text_size(text_.size() + line.size());
  const std::uint32_t begin = index == 0 ? 0 : ends_[index - 1];
  const auto grown = static_cast<std::uint32_t>(line.size());
  // The new end starts out as the line's begin, and the loop below adds the line's length to it
  // and to the later ends. Inserting "xy" at index 1 into ends 3, 5 gives 3, 3, 5 and then 3, 5,
  // 7.
  ends_.insert(ends_.begin() + static_cast<std::ptrdiff_t>(index), begin);
  try {
    text_.insert(begin, line);
  } catch (...) {
    ends_.erase(ends_.begin() + static_cast<std::ptrdiff_t>(index));
    throw;
  }
  for (std::size_t i = index; i < ends_.size(); ++i) ends_[i] += grown;
  return {this, index};
}

CompactLines::const_iterator CompactLines::insert_block(std::size_t index, const CompactLines& lines) {
  if (lines.empty()) return {this, index};
  check_compact_text_size(text_.size() + lines.text_.size());
  const std::uint32_t begin = index == 0 ? 0 : ends_[index - 1];
  const auto grown = static_cast<std::uint32_t>(lines.text_.size());
  std::vector<std::uint32_t> added(lines.ends_);
  // The source's ends count from its own start. Ends 2, 4 inserted where begin is 3 become 5, 7.
  for (std::uint32_t& end : added) end += begin;
  // Both buffers grow before either changes, so a failed allocation leaves
  // the list as it was.
  text_.reserve(text_.size() + lines.text_.size());
  ends_.reserve(ends_.size() + added.size());
  text_.insert(begin, lines.text_);
  // The old ends shift before the new ones go in, because the added ends are already final and
  // must not move again.
  for (std::size_t i = index; i < ends_.size(); ++i) ends_[i] += grown;
  ends_.insert(ends_.begin() + static_cast<std::ptrdiff_t>(index), added.begin(), added.end());
  return {this, index};
}

CompactLines::const_iterator CompactLines::erase(const_iterator at) { return erase(at, at + 1); }

CompactLines::const_iterator CompactLines::erase(const_iterator first, const_iterator last) {
  const std::size_t from = first.index_;
  const std::size_t to = last.index_;
  if (from >= to) return first;
  const std::uint32_t begin = from == 0 ? 0 : ends_[from - 1];
  const std::uint32_t end = ends_[to - 1];
  text_.erase(begin, end - begin);
  ends_.erase(ends_.begin() + static_cast<std::ptrdiff_t>(from), ends_.begin() + static_cast<std::ptrdiff_t>(to));
  // from now indexes the first line after the erased range. Erasing the middle line of ends 3, 5,
  // 9 leaves 3, 9 and then 3, 7.
  for (std::size_t i = from; i < ends_.size(); ++i) ends_[i] -= end - begin;
  return {this, from};
}

void CompactLines::replace(std::size_t index, std::string_view line) {
  const std::uint32_t begin = index == 0 ? 0 : ends_[index - 1];
  const std::uint32_t end = ends_[index];
  check_compact_text_size(text_.size() - (end - begin) + line.size());
  text_.replace(begin, end - begin, line);
  // Unsigned wrap-around makes the shift right for a shorter line too.
  const std::uint32_t shift = static_cast<std::uint32_t>(line.size()) - (end - begin);
  for (std::size_t i = index; i < ends_.size(); ++i) ends_[i] += shift;
}

void CompactLines::clear() noexcept {
  text_.clear();
  ends_.clear();
}

void CompactLines::shrink_to_fit() {
  text_.shrink_to_fit();
  ends_.shrink_to_fit();
}

std::vector<std::string> CompactLines::to_vector() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (std::string_view line : *this) out.emplace_back(line);
  return out;
}

}  // namespace vesk::config
