/*
 * Parses and prints IP addresses, socket addresses and networks, and does their prefix arithmetic
 * and hashing. The parse functions put a Parser on the text, read the pieces in order and accept
 * the result only if nothing is left over. A piece that fails puts the cursor back, which lets
 * IPv4 be tried first and IPv6 second from the same place. Prefix arithmetic works byte by byte on
 * the stored address, and the std::hash specialisations share one routine, told apart by their
 * seeds.
 */
#include "common/ip_addr.hpp"

#include <cstring>

namespace vesk::common {
namespace {

constexpr std::size_t kMaxIpv4OctetDigits = 3;
constexpr std::size_t kMaxIpv6GroupDigits = 4;
constexpr std::size_t kMaxIpv4PrefixDigits = 2;
constexpr std::size_t kMaxIpv6PrefixDigits = 3;

// A cursor over the text. Every read either advances past what it read or
// leaves the position where it was, so alternatives can be tried in turn.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool at_end() const { return pos_ == s_.size(); }

  bool read_char(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Up to max_digits digits (no limit when 0) of `radix`, at least one, the
  // value below `limit`. A leading zero followed by more digits is refused
  // unless allow_zero_prefix.
  std::optional<std::uint32_t> read_number(std::uint32_t radix, std::size_t max_digits,
                                           std::uint64_t limit, bool allow_zero_prefix) {
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    std::size_t count = 0;
    while (pos_ < s_.size()) {
      const int d = digit(s_[pos_], radix);
      if (d < 0) break;
      // value was below limit before this step, and the limits used here are at most 0x10000, so
      // the 64-bit product cannot overflow.
      value = value * radix + static_cast<std::uint64_t>(d);
      ++count;
      ++pos_;
      // Too many digits or too large a value fails the whole number instead of stopping early:
      // "256" as an octet is refused, not read as "25" with a "6" left over.
      if ((max_digits != 0 && count > max_digits) || value >= limit) {
        pos_ = start;
        return std::nullopt;
      }
    }
    // A lone "0" passes, but "01" is refused in an IPv4 octet, where some readers would take it as
    // octal.
    if (count == 0 || (!allow_zero_prefix && count > 1 && s_[start] == '0')) {
      pos_ = start;
      return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
  }

  // Reads exactly four octets and does not look at what follows: "1.2.3.4.5" succeeds with ".5"
  // unread, so callers must check the rest.
  std::optional<std::array<std::uint8_t, 4>> read_ipv4() {
    const std::size_t start = pos_;
    std::array<std::uint8_t, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) {
      if (i > 0 && !read_char('.')) {
        pos_ = start;
        return std::nullopt;
      }
      auto n = read_number(10, kMaxIpv4OctetDigits, 256, /*allow_zero_prefix=*/false);
      if (!n) {
        pos_ = start;
        return std::nullopt;
      }
      out[i] = static_cast<std::uint8_t>(*n);
    }
    return out;
  }

  std::optional<IpAddr> read_ipv6() {
    const std::size_t start = pos_;
    std::array<std::uint16_t, 8> head{};
    // Slots past head_size stay zero, because read_groups writes a slot only once its group has
    // been read. The "::" gap relies on that.
    auto [head_size, head_v4] = read_groups(head.data(), 8);
    if (head_size == 8) return IpAddr::v6_groups(head);
    // An embedded IPv4 address ends the address; a "::" cannot follow it.
    if (head_v4 || !read_char(':') || !read_char(':')) {
      pos_ = start;
      return std::nullopt;
    }
    std::array<std::uint16_t, 7> tail{};
    // The "::" stands for at least one group, so the tail gets one slot fewer than remain. After
    // seven head groups the limit is 0, and "1:2:3:4:5:6:7::" is still accepted.
    const std::size_t limit = 8 - (head_size + 1);
    auto [tail_size, tail_v4] = read_groups(tail.data(), limit);
    (void)tail_v4;
    // The tail is aligned to the right end. For "1::2:3" head_size is 1 and tail_size 2, so 2 and
    // 3 go to slots 6 and 7 and slots 1 to 5 remain zero.
    for (std::size_t i = 0; i < tail_size; ++i) head[8 - tail_size + i] = tail[i];
    return IpAddr::v6_groups(head);
  }

  std::optional<std::uint16_t> read_port() {
    // There is no digit limit and leading zeros are allowed, so "00080" reads as 80; 65536 is
    // refused by the value limit.
    auto n = read_number(10, 0, 0x10000, /*allow_zero_prefix=*/true);
    if (!n) return std::nullopt;
    return static_cast<std::uint16_t>(*n);
  }

  std::size_t pos() const { return pos_; }
  void reset(std::size_t p) { pos_ = p; }

 private:
  static int digit(char c, std::uint32_t radix) {
    if (c >= '0' && c <= '9') return c - '0';
    if (radix == 16) {
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    }
    return -1;
  }

  // Reads up to `limit` colon-separated groups into `groups`; the last two
  // slots may instead hold an embedded IPv4 address. Returns the number of
  // groups read and whether an IPv4 address ended them.
  std::pair<std::size_t, bool> read_groups(std::uint16_t* groups, std::size_t limit) {
    for (std::size_t i = 0; i < limit; ++i) {
      const std::size_t before = pos_;
      if (i + 1 < limit) {
        if (i == 0 || read_char(':')) {
          if (auto v4 = read_ipv4()) {
            groups[i] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
            groups[i + 1] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
            return {i + 2, true};
          }
        }
        // Gives back the colon read for the IPv4 attempt, since the hex path below reads it again.
        pos_ = before;
      }
      if (i > 0 && !read_char(':')) return {i, false};
      auto g = read_number(16, kMaxIpv6GroupDigits, 0x10000, /*allow_zero_prefix=*/true);
      if (!g) {
        // The separator is given back along with the group. For "1::2" this leaves both colons
        // unread, which is what read_ipv6 needs to recognise the "::".
        pos_ = before;
        return {i, false};
      }
      groups[i] = static_cast<std::uint16_t>(*g);
    }
    return {limit, false};
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

std::optional<IpAddr> read_ip(Parser& p) {
  // A failed IPv4 read rewinds, so the leading "1" of "1::2" is still there for the IPv6 read.
  if (auto v4 = p.read_ipv4()) return IpAddr::v4(*v4);
  return p.read_ipv6();
}

void append_ipv4(std::string& out, const std::uint8_t* b) {
  fmt::format_to(std::back_inserter(out), "{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

// Writes the groups from `from` up to but not including `to`. An empty range writes nothing, which
// lets to_string put "::" at either end.
void append_groups(std::string& out, const std::array<std::uint16_t, 8>& g, std::size_t from,
                   std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out.push_back(':');
    fmt::format_to(std::back_inserter(out), "{:x}", g[i]);
  }
}

std::size_t hash_bytes(const IpAddr& a, std::size_t seed) {
  // FNV-1a over family and bytes: cheap, and IpAddr has no padding to skip.
  std::uint64_t h = 1469598103934665603ull ^ seed;
  auto mix = [&h](std::uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  mix(static_cast<std::uint8_t>(a.family()));
  for (std::uint8_t b : a.bytes()) mix(b);
  return static_cast<std::size_t>(h);
}

}  // namespace

bool IpAddr::is_unspecified() const noexcept {
  for (std::uint8_t b : bytes())
    if (b != 0) return false;
  return true;
}

bool IpAddr::is_loopback() const noexcept {
  if (is_v4()) return bytes_[0] == 127;
  for (std::size_t i = 0; i < 15; ++i)
    if (bytes_[i] != 0) return false;
  return bytes_[15] == 1;
}

std::optional<IpAddr> IpAddr::to_ipv4_mapped() const noexcept {
  if (is_v4()) return std::nullopt;
  for (std::size_t i = 0; i < 10; ++i)
    if (bytes_[i] != 0) return std::nullopt;
  if (bytes_[10] != 0xff || bytes_[11] != 0xff) return std::nullopt;
  return v4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

IpAddr IpAddr::to_canonical() const noexcept {
  if (auto v4 = to_ipv4_mapped()) return *v4;
  return *this;
}

IpAddr IpAddr::to_ipv6_mapped() const noexcept {
  if (is_v6()) return *this;
  std::array<std::uint8_t, 16> b{};
  b[10] = b[11] = 0xff;
  for (std::size_t i = 0; i < 4; ++i) b[12 + i] = bytes_[i];
  return v6(b);
}

std::string IpAddr::to_string() const {
  std::string out;
  if (is_v4()) {
    append_ipv4(out, bytes_.data());
    return out;
  }
  if (auto v4 = to_ipv4_mapped()) {
    out = "::ffff:";
    append_ipv4(out, v4->bytes_.data());
    return out;
  }
  std::array<std::uint16_t, 8> g{};
  for (std::size_t i = 0; i < 8; ++i)
    g[i] = static_cast<std::uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
  // RFC 5952 4.2: the first longest run of at least two zero groups.
  std::size_t best_start = 0, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs: 1:0:0:2:0:0:3:4 prints as
    // 1::2:0:0:3:4.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is written out as 0. For ::1 the run starts at 0 with length 7, so nothing
  // precedes the "::" and only "1" follows.
  if (best_len > 1) {
    append_groups(out, g, 0, best_start);
    out += "::";
    append_groups(out, g, best_start + best_len, 8);
  } else {
    append_groups(out, g, 0, 8);
  }
  return out;
}

std::string SocketAddr::to_string() const {
  if (ip.is_v4()) return fmt::format("{}:{}", ip.to_string(), port);
  // Without the brackets the port could not be told from a last IPv6 group. parse_socket_addr
  // requires them too.
  return fmt::format("[{}]:{}", ip.to_string(), port);
}

std::optional<IpNet> IpNet::make(IpAddr addr, std::uint8_t prefix_len) noexcept {
  if (prefix_len > (addr.is_v4() ? 32 : 128)) return std::nullopt;
  return IpNet(addr, prefix_len);
}

IpAddr IpNet::network() const noexcept {
  std::array<std::uint8_t, 16> b = addr_.octets16();
  const std::size_t n = addr_.bytes().size();
  for (std::size_t i = 0; i < n; ++i) {
    const int bits = static_cast<int>(prefix_len_) - static_cast<int>(i * 8);
    if (bits >= 8) continue;
    b[i] = bits <= 0 ? 0 : static_cast<std::uint8_t>(b[i] & (0xff << (8 - bits)));
  }
  if (addr_.is_v4()) return IpAddr::v4({b[0], b[1], b[2], b[3]});
  return IpAddr::v6(b);
}

IpAddr IpNet::last() const noexcept {
  std::array<std::uint8_t, 16> b = addr_.octets16();
  const std::size_t n = addr_.bytes().size();
  for (std::size_t i = 0; i < n; ++i) {
    const int bits = static_cast<int>(prefix_len_) - static_cast<int>(i * 8);
    if (bits >= 8) continue;
    b[i] = bits <= 0 ? 0xff : static_cast<std::uint8_t>(b[i] | (0xff >> bits));
  }
  if (addr_.is_v4()) return IpAddr::v4({b[0], b[1], b[2], b[3]});
  return IpAddr::v6(b);
}

bool IpNet::contains(const IpAddr& ip) const noexcept {
  // An IPv4-mapped IPv6 address is therefore outside every IPv4 net, unless the caller converts it
  // with to_canonical.
  if (ip.family() != addr_.family()) return false;
  return ip >= network() && ip <= last();
}

std::string IpNet::to_string() const { return fmt::format("{}/{}", addr_.to_string(), prefix_len_); }

std::string_view fmt_addr_parse_error(AddrParseError e) noexcept {
  switch (e) {
    case AddrParseError::Ip: return "invalid IP address syntax";
    case AddrParseError::Ipv4: return "invalid IPv4 address syntax";
    case AddrParseError::Ipv6: return "invalid IPv6 address syntax";
    case AddrParseError::Socket: return "invalid socket address syntax";
  }
  return "invalid IP address syntax";
}

std::expected<IpAddr, AddrParseError> parse_ip_addr(std::string_view text) noexcept {
  Parser p(text);
  auto ip = read_ip(p);
  if (!ip || !p.at_end()) return std::unexpected(AddrParseError::Ip);
  return *ip;
}

std::expected<IpAddr, AddrParseError> parse_ipv4_addr(std::string_view text) noexcept {
  Parser p(text);
  auto v4 = p.read_ipv4();
  if (!v4 || !p.at_end()) return std::unexpected(AddrParseError::Ipv4);
  return IpAddr::v4(*v4);
}

std::expected<IpAddr, AddrParseError> parse_ipv6_addr(std::string_view text) noexcept {
  Parser p(text);
  auto ip = p.read_ipv6();
  if (!ip || !p.at_end()) return std::unexpected(AddrParseError::Ipv6);
  return *ip;
}

std::expected<SocketAddr, AddrParseError> parse_socket_addr(std::string_view text) noexcept {
  Parser p(text);
  if (auto v4 = p.read_ipv4()) {
    if (p.read_char(':'))
      if (auto port = p.read_port(); port && p.at_end()) return SocketAddr{IpAddr::v4(*v4), *port};
    // Text that starts with a full IPv4 address is never retried as IPv6, so a missing or bad port
    // ends the parse here.
    return std::unexpected(AddrParseError::Socket);
  }
  if (!p.read_char('[')) return std::unexpected(AddrParseError::Socket);
  auto v6 = p.read_ipv6();
  if (!v6 || !p.read_char(']') || !p.read_char(':')) return std::unexpected(AddrParseError::Socket);
  auto port = p.read_port();
  if (!port || !p.at_end()) return std::unexpected(AddrParseError::Socket);
  return SocketAddr{*v6, *port};
}

std::expected<IpNet, AddrParseError> parse_ip_net(std::string_view text) noexcept {
  Parser p(text);
  std::optional<IpAddr> ip;
  if (auto v4 = p.read_ipv4()) ip = IpAddr::v4(*v4);
  else ip = p.read_ipv6();
  if (!ip || !p.read_char('/')) return std::unexpected(AddrParseError::Ip);
  const bool v4 = ip->is_v4();
  // The value limits are exclusive, so /32 and /128 pass. The digit limit counts leading zeros: an
  // IPv4 "/08" reads as 8, while "/008" is refused.
  auto prefix = p.read_number(10, v4 ? kMaxIpv4PrefixDigits : kMaxIpv6PrefixDigits,
                              v4 ? 33 : 129, /*allow_zero_prefix=*/true);
  if (!prefix || !p.at_end()) return std::unexpected(AddrParseError::Ip);
  // The limits above already keep the prefix within the family's range, so make cannot return an
  // empty result here.
  return *IpNet::make(*ip, static_cast<std::uint8_t>(*prefix));
}

std::optional<IpAddr> parse_ip_host(std::string_view text) noexcept {
  if (auto ip = parse_ip_addr(text)) return *ip;
  // Accepts the bracketed form used in URLs, such as "[::1]"; a bracketed IPv4 address passes as
  // well.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    if (auto ip = parse_ip_addr(text.substr(1, text.size() - 2))) return *ip;
  return std::nullopt;
}

}  // namespace vesk::common

std::size_t std::hash<vesk::common::IpAddr>::operator()(const vesk::common::IpAddr& a) const noexcept {
  return vesk::common::hash_bytes(a, 0);
}

std::size_t std::hash<vesk::common::SocketAddr>::operator()(
    const vesk::common::SocketAddr& a) const noexcept {
  // The port goes in as the seed, so endpoints that share an address but differ in port start from
  // different states.
  return vesk::common::hash_bytes(a.ip, a.port);
}

std::size_t std::hash<vesk::common::IpNet>::operator()(const vesk::common::IpNet& n) const noexcept {
  return vesk::common::hash_bytes(n.addr(), std::size_t{0x100} + n.prefix_len());
}
