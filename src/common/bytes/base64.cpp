/*
 * Packs three bytes into a 24-bit word that is cut into four 6-bit alphabet indexes, and reverses
 * this. All decoding ends in base64_decode_canonical: base64_decode restores missing padding
 * before calling it, and base64url_decode maps its two special characters back and goes through
 * base64_decode. These two reduce the detailed Base64Error to an empty optional.
 */
#include "common/bytes/base64.hpp"

#include <utility>

#include <fmt/format.h>

namespace vesk::common {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for anything outside the alphabet, "=" included, so the caller has to tell misplaced
// padding from a foreign byte.
int decode_sextet(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups of three bytes, four characters each: 4 bytes reserve (4 + 2) / 3 *
  // 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t left = bytes.size() - i;
  if (left == 0) return out;
  // One leftover byte fills two symbols and two fill three, with the unused low bits left zero as
  // the canonical decoder demands. The single byte 0x4D gives the indexes 19 and 16, hence "TQ==".
  std::uint32_t v = std::uint32_t{bytes[i]} << 16;
  if (left == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
  out += kAlphabet[(v >> 18) & 63];
  out += kAlphabet[(v >> 12) & 63];
  out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out += '=';
  return out;
}

std::string base64_encode(std::string_view text) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // The lenient form differs from the canonical one only in that the padding
  // may be left out.
  const std::size_t tail = text.size() % 4;
  if (tail == 0) {
    auto decoded = base64_decode_canonical(text);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }
  // A single extra character carries 6 bits, less than a byte. Any "=" at such a length is
  // incomplete padding, and topping it up below would turn "TQ=" into a valid text.
  if (tail == 1 || text.find('=') != std::string_view::npos) return std::nullopt;
  std::string padded(text);
  padded.append(4 - tail, '=');
  auto decoded = base64_decode_canonical(padded);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    // Refused before the mapping, since otherwise "+" and "-" would both decode to 62 and "="
    // could pass as padding.
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  return base64_decode(standard);
}

std::string Base64Error::message() const {
  switch (kind) {
    case Kind::Length:
      return fmt::format("invalid length {}: not a multiple of 4", offset);
    case Kind::Byte:
      return fmt::format("invalid byte 0x{:02x} at offset {}", byte, offset);
    case Kind::Padding:
      return fmt::format("invalid padding at offset {}", offset);
    case Kind::TrailingBits:
      return fmt::format("non-zero trailing bits in the symbol at offset {}", offset);
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode_canonical(std::string_view text) {
  using Kind = Base64Error::Kind;
  if (text.size() % 4 != 0) return std::unexpected(Base64Error{Kind::Length, text.size()});
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t quad = 0; quad < text.size(); quad += 4) {
    const bool last = quad + 4 == text.size();
    // "=" may stand only in the last two places of the last quad, and a
    // padded third place needs a padded fourth.
    std::size_t pad = 0;
    if (last && text[quad + 3] == '=') pad = text[quad + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4 - pad; ++i) {
      const std::size_t at = quad + i;
      const int sextet = decode_sextet(text[at]);
      if (sextet < 0) {
        // An "=" not counted in pad lands here: "TQ=A" has no padded fourth place, so pad is 0 and
        // the error names offset 2.
        if (text[at] == '=') return std::unexpected(Base64Error{Kind::Padding, at});
        return std::unexpected(Base64Error{Kind::Byte, at, static_cast<std::uint8_t>(text[at])});
      }
      v |= static_cast<std::uint32_t>(sextet) << (18 - 6 * i);
    }
    // RFC 4648, 3.5: the bits after the last byte are zero.
    const std::uint32_t spare = pad == 2 ? 0xffff : pad == 1 ? 0xff : 0;
    // With two padding characters only the top 8 of 12 symbol bits form a byte. In "TR==" the R is
    // 17, which leaves 0x1000 in the spare bits, so the text is refused at offset 1, the last real
    // symbol.
    if ((v & spare) != 0) return std::unexpected(Base64Error{Kind::TrailingBits, quad + 3 - pad});
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace vesk::common
