/*
 * Converts domain names between presentation text and one byte vector of length-prefixed labels,
 * and compares and hashes that vector. parse and from_wire both cut their input into labels and
 * hand them to a NameBuilder, whose push_label enforces the length limits and whose finish adds
 * the closing root byte. The accessors then walk the stored bytes again through labels(), relying
 * on those checks. Equality and the hash fold ASCII letters in the same way and have to stay in
 * step.
 */
#include "dns/name.hpp"

#include <algorithm>

#include "common/bytes/byte_reader.hpp"

namespace vesk::dns {
namespace {

constexpr std::uint8_t fold(std::uint8_t c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + ('a' - 'A')) : c;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view name_error_text(NameError e) noexcept {
  switch (e) {
    case NameError::EmptyLabel: return "empty label in name";
    case NameError::LabelTooLong: return "label longer than 63 bytes";
    case NameError::NameTooLong: return "name longer than 255 bytes";
    case NameError::BadEscape: return "invalid escape in name";
  }
  return "invalid name";
}

// The checks come before the first write, so a refused label leaves the builder as it was. After
// three 63-byte labels wire_ holds 192 bytes, so a fourth may have at most 61: 192 + 1 + 61 + 1 =
// 255.
std::expected<void, NameError> NameBuilder::push_label(std::span<const std::uint8_t> label) {
  // An empty label would be written as a zero length byte, which readers take for the root label
  // and the end of the name.
  if (label.empty()) return std::unexpected(NameError::EmptyLabel);
  if (label.size() > kMaxLabelLen) return std::unexpected(NameError::LabelTooLong);
  // +1 for this label's length byte, +1 for the root label still to come.
  if (wire_.size() + 1 + label.size() + 1 > kMaxNameLen) return std::unexpected(NameError::NameTooLong);
  wire_.push_back(static_cast<std::uint8_t>(label.size()));
  wire_.insert(wire_.end(), label.begin(), label.end());
  return {};
}

// Consumes the builder, since the buffer moves into the Name. With no label pushed, the result is
// the single zero byte of the root.
Name NameBuilder::finish() && {
  wire_.push_back(0);
  return Name(std::move(wire_));
}

std::expected<Name, NameError> Name::parse(std::string_view text) {
  // Both spellings of the root must be caught here: in the loop below they would push an empty
  // label and fail.
  if (text.empty() || text == ".") return Name();
  NameBuilder b;
  std::vector<std::uint8_t> label;
  std::size_t i = 0;
  // Tells a closing dot from a label still waiting to be pushed: "a." has nothing left after the
  // loop, "a" does. An escaped dot does not set it, and "a.." fails at its second dot because the
  // label is empty by then.
  bool ended_with_dot = false;
  while (i < text.size()) {
    const char c = text[i];
    ended_with_dot = false;
    if (c == '.') {
      if (auto ok = b.push_label(label); !ok) return std::unexpected(ok.error());
      label.clear();
      ended_with_dot = true;
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) return std::unexpected(NameError::BadEscape);
      if (is_digit(text[i + 1])) {
        if (i + 3 >= text.size() || !is_digit(text[i + 2]) || !is_digit(text[i + 3]))
          return std::unexpected(NameError::BadEscape);
        const int v = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
        // Three digits can reach 999, which the cast to a byte would wrap: "\300" would turn into
        // 44.
        if (v > 255) return std::unexpected(NameError::BadEscape);
        label.push_back(static_cast<std::uint8_t>(v));
        i += 4;
      } else {
        label.push_back(static_cast<std::uint8_t>(text[i + 1]));
        i += 2;
      }
    } else {
      label.push_back(static_cast<std::uint8_t>(c));
      ++i;
    }
    // Stops at the 64th byte instead of collecting the rest of a long text first.
    if (label.size() > kMaxLabelLen) return std::unexpected(NameError::LabelTooLong);
  }
  if (!ended_with_dot) {
    if (auto ok = b.push_label(label); !ok) return std::unexpected(ok.error());
  }
  return std::move(b).finish();
}

std::expected<Name, NameError> Name::from_wire(std::span<const std::uint8_t> wire) {
  common::ByteReader r(wire);
  NameBuilder b;
  for (;;) {
    std::uint8_t len = 0;
    // Input that ends before a root label, or in the middle of a label, is reported as EmptyLabel.
    if (!r.read_u8(len)) return std::unexpected(NameError::EmptyLabel);
    if (len == 0) break;
    // This also turns away compression pointers, whose first byte is 192 or more.
    if (len > kMaxLabelLen) return std::unexpected(NameError::LabelTooLong);
    std::span<const std::uint8_t> label;
    if (!r.read_bytes(len, label)) return std::unexpected(NameError::EmptyLabel);
    if (auto ok = b.push_label(label); !ok) return std::unexpected(ok.error());
  }
  // Exactly one name: nothing may follow the root label.
  if (!r.empty()) return std::unexpected(NameError::NameTooLong);
  return std::move(b).finish();
}

std::size_t Name::label_count() const noexcept { return labels().size(); }

// The views point into wire_, so they must not outlive this Name or a change to it. The root gives
// an empty list.
std::vector<std::string_view> Name::labels() const {
  std::vector<std::string_view> out;
  common::ByteReader r{std::span<const std::uint8_t>(wire_)};
  std::uint8_t len = 0;
  while (r.read_u8(len) && len != 0) {
    std::string_view label;
    if (!r.read_bytes(len, label)) break;  // cannot happen: the wire form is checked
    out.push_back(label);
  }
  return out;
}

std::string Name::to_string() const {
  if (is_root()) return ".";
  std::string out;
  out.reserve(wire_.size());
  bool first = true;
  for (std::string_view label : labels()) {
    if (!first) out.push_back('.');
    first = false;
    for (char ch : label) {
      // Where char is signed, bytes from 0x80 up would be negative and give wrong digits below.
      const auto c = static_cast<std::uint8_t>(ch);
      if (c == '.' || c == '\\') {
        out.push_back('\\');
        out.push_back(ch);
      } else if (c < 0x21 || c > 0x7E) {
        // parse reads exactly three digits, so small values are padded: byte 7 becomes "\007", and
        // a digit that follows in the label stays separate.
        out.push_back('\\');
        out.push_back(static_cast<char>('0' + c / 100));
        out.push_back(static_cast<char>('0' + c / 10 % 10));
        out.push_back(static_cast<char>('0' + c % 10));
      } else {
        out.push_back(ch);
      }
    }
  }
  return out;
}

Name Name::to_lowercase() const {
  std::vector<std::uint8_t> w = wire_;
  // Length bytes are at most 63, below 'A': folding them is a no-op.
  std::transform(w.begin(), w.end(), w.begin(), fold);
  return Name(std::move(w));
}

bool operator==(const Name& a, const Name& b) noexcept {
  return std::equal(a.wire_.begin(), a.wire_.end(), b.wire_.begin(), b.wire_.end(),
                    [](std::uint8_t x, std::uint8_t y) { return fold(x) == fold(y); });
}

}  // namespace vesk::dns

std::size_t std::hash<vesk::dns::Name>::operator()(const vesk::dns::Name& n) const noexcept {
  // FNV-1a over the folded wire form, consistent with operator==.
  std::size_t h = 1469598103934665603ull;
  for (std::uint8_t c : n.wire()) {
    // Must match fold(): if the two differed, names that compare equal could hash apart and be
    // missed in a lookup.
    const std::uint8_t f = c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + 32) : c;
    h = (h ^ f) * 1099511628211ull;
  }
  return h;
}
