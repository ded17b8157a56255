/*
 * Turns a DnsClientError into text or into a common::IoError, and formats durations and byte
 * previews for messages. display() switches on the kind and reads the one accessor that fits it,
 * since std::get in the accessors throws when kind and stored value disagree. into_io_error reuses
 * that text for errors that are not already I/O errors, so a timeout reaches format_duration
 * through it.
 */
#include "dns/client_error.hpp"

namespace vesk::dns {
namespace {

// value with `scale` units per one, fractional digits without trailing zeros.
std::string scaled(std::uint64_t ns, std::uint64_t scale, std::string_view unit) {
  std::string out = std::to_string(ns / scale);
  std::uint64_t frac = ns % scale;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Restores the leading zeros the remainder lost: 1'050'000 ns in ms leaves 50000, five digits
    // where six are needed, so it becomes 050000 and, once trimmed, the result is 1.05ms.
    digits.insert(0, std::to_string(scale).size() - 1 - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += unit;
  return out;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  // A negative duration counts as zero and prints as 0ns; without the clamp the cast would make it
  // a huge unsigned value.
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  // The largest unit that yields at least one whole wins, so 999'999 ns stays 999.999µs.
  if (ns >= 1'000'000'000) return scaled(ns, 1'000'000'000, "s");
  if (ns >= 1'000'000) return scaled(ns, 1'000'000, "ms");
  if (ns >= 1'000) return scaled(ns, 1'000, "µs");
  return scaled(ns, 1, "ns");
}

std::string DnsClientError::display() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("io: {}", io_error().message());
    case Kind::Proto: return fmt::format("dns proto: {}", text());
    case Kind::Decode: return fmt::format("dns decode: {}", text());
    case Kind::Timeout: return fmt::format("query timed out after {}", format_duration(duration()));
    case Kind::InvalidResponse: return fmt::format("invalid response: {}", text());
    case Kind::Tls: return fmt::format("tls: {}", text());
    case Kind::Rcode: return fmt::format("upstream returned rcode {}", rcode_name(rcode_value()));
  }
  return "dns client error";
}

common::IoError into_io_error(const DnsClientError& e) {
  using common::IoError;
  using common::IoErrorKind;
  switch (e.kind()) {
    case DnsClientErrorKind::Io: {
      const IoError& io = e.io_error();
      if (io.os_code()) return IoError::from_errno(*io.os_code());
      return IoError(io.kind(), io.message());
    }
    case DnsClientErrorKind::Timeout: return IoError(IoErrorKind::TimedOut, e.display());
    default: return IoError(IoErrorKind::Other, e.display());
  }
}

std::string hex_preview(std::span<const std::uint8_t> bytes, std::size_t max) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::size_t n = std::min(bytes.size(), max);
  std::string out;
  out.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out.push_back(' ');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

}  // namespace vesk::dns
