// UTF-8 checks on byte text that came from outside (file names, header
// values): validity as the standard defines it, and white-space trimming by
// the Unicode White_Space property.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::common {

// is_ascii: every byte of `text` is below 0x80 (no branch per byte, so long
// texts are checked a vector at a time).
inline bool is_ascii(std::string_view text) noexcept {
  unsigned char high = 0;
  for (char c : text) high |= static_cast<unsigned char>(c);
  return high < 0x80;
}

// is_valid_utf8 is true when `text` is well-formed UTF-8: no overlong forms,
// no surrogates, nothing above U+10FFFF, no cut sequence.
bool is_valid_utf8(std::string_view text);

// trim_unicode_space returns `text` without leading and trailing code points
// that have the Unicode White_Space property (ASCII space, tab, line breaks,
// NEL, no-break space, the U+2000 block spaces and the like). `text` must be
// valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

// split_unicode_space returns the non-empty runs of `text` between code
// points with the White_Space property, in order. `text` must be valid UTF-8.
std::vector<std::string_view> split_unicode_space(std::string_view text);

// utf8_fault describes the first UTF-8 fault in `bytes`: its offset and a
// text such as "invalid utf-8 sequence of 1 bytes from index 3" or
// "incomplete utf-8 byte sequence from index 0". Nothing for valid UTF-8.
struct Utf8Fault {
  std::size_t offset;
  std::string description;
};
std::optional<Utf8Fault> utf8_fault(std::string_view bytes);

// utf8_lossy decodes `bytes` as UTF-8 with each maximal ill-formed
// subsequence replaced by U+FFFD, and keeps the first `max_chars` characters.
std::string utf8_lossy(std::string_view bytes, std::size_t max_chars = SIZE_MAX);

}  // namespace vesk::common
