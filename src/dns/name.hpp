// Name: a DNS domain name held in its uncompressed wire form (length-prefixed
// labels ending in the empty root label). Case is kept as received; equality
// and hashing fold ASCII letters (RFC 4343), so "Example.COM" == "example.com".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vesk::dns {

// RFC 1035 2.3.4.
inline constexpr std::size_t kMaxLabelLen = 63;
inline constexpr std::size_t kMaxNameLen = 255;

enum class NameError : std::uint8_t {
  EmptyLabel,    // "empty label in name"
  LabelTooLong,  // "label longer than 63 bytes"
  NameTooLong,   // "name longer than 255 bytes"
  BadEscape,     // "invalid escape in name"
};
std::string_view name_error_text(NameError e) noexcept;

class Name {
 public:
  // The root name ".".
  Name() : wire_{0} {}

  // parse reads presentation form: labels separated by ".", one trailing "."
  // optional, "" and "." both the root. "\." and "\\" (any "\X") put X into
  // the label as is; "\DDD" is the byte with that decimal value.
  static std::expected<Name, NameError> parse(std::string_view text);
  // from_wire checks that `wire` is exactly one uncompressed name.
  static std::expected<Name, NameError> from_wire(std::span<const std::uint8_t> wire);

  // wire: the uncompressed encoding, root label included.
  std::span<const std::uint8_t> wire() const noexcept { return wire_; }
  bool is_root() const noexcept { return wire_.size() == 1; }
  std::size_t label_count() const noexcept;
  // labels: each label's bytes, leftmost first, the root label left out.
  std::vector<std::string_view> labels() const;

  // to_string: presentation form without the trailing dot ("." for the
  // root); ".", "\" and bytes outside 0x21..0x7E are escaped ("\.", "\\",
  // "\DDD"), so parse(to_string()) gives the same name back.
  std::string to_string() const;
  // to_lowercase: the same name with ASCII letters lower-cased.
  Name to_lowercase() const;

  friend bool operator==(const Name& a, const Name& b) noexcept;
  // same_bytes: equality without case folding.
  bool same_bytes(const Name& other) const noexcept { return wire_ == other.wire_; }

 private:
  friend class NameBuilder;
  explicit Name(std::vector<std::uint8_t> wire) : wire_(std::move(wire)) {}
  std::vector<std::uint8_t> wire_;
};

// NameBuilder collects labels with the length checks of Name; the codec's
// name reader uses it while following compression pointers.
class NameBuilder {
 public:
  NameBuilder() { wire_.reserve(32); }
  // push_label appends one non-empty label.
  std::expected<void, NameError> push_label(std::span<const std::uint8_t> label);
  Name finish() &&;

 private:
  std::vector<std::uint8_t> wire_;
};

}  // namespace vesk::dns

template <>
struct std::hash<vesk::dns::Name> {
  std::size_t operator()(const vesk::dns::Name& n) const noexcept;
};

template <>
struct fmt::formatter<vesk::dns::Name> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const vesk::dns::Name& n, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(n.to_string(), ctx);
  }
};
