#include "transport/h2_request_target.hpp"

#include <charconv>
#include <cstdint>

namespace vesk::transport {
namespace {

// Plain ASCII ranges keep the answer independent of the locale and well defined for negative char
// values, which std::isalpha does not accept.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// unreserved / sub-delims / "%" of pct-encoded (RFC 3986 section 2).
bool is_plain(char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%':
      return true;
    default:
      return false;
  }
}

// pchar, "/" and "?": what path and query are made of (RFC 3986 3.3, 3.4).
bool is_path_char(char c) { return is_plain(c) || c == ':' || c == '@' || c == '/' || c == '?'; }

bool is_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s.front())) return false;
  for (char c : s)
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// check_authority: host (reg-name, IPv4 or "[...]") and an optional port.
std::expected<void, std::string> check_authority(std::string_view a) {
  // Characters are checked before structure, which decides the error text. "@" is let through here
  // so that userinfo is reported as "invalid authority" rather than as a bad character.
  for (char c : a)
    if (!is_plain(c) && c != ':' && c != '@' && c != '[' && c != ']') return std::unexpected("invalid uri character");
  if (a.empty() || a.find('@') != std::string_view::npos) return std::unexpected("invalid authority");
  std::string_view port;
  if (a.front() == '[') {
    const std::size_t close = a.find(']');
    // A "]" at index 1 means "[]", an empty literal. For "[::1]:443" close is 4, inside is "::1"
    // and the port is "443".
    if (close == std::string_view::npos || close == 1) return std::unexpected("invalid authority");
    const std::string_view inside = a.substr(1, close - 1);
    if (inside.find('[') != std::string_view::npos) return std::unexpected("invalid authority");
    const std::string_view after = a.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected("invalid authority");
      port = after.substr(1);
    }
  } else {
    if (a.find_first_of("[]") != std::string_view::npos) return std::unexpected("invalid authority");
    // The first colon ends the host, so an IPv6 address without brackets does not pass as one:
    // "a:1:2" leaves "1:2" as the port, which fails below.
    const std::size_t colon = a.find(':');
    if (colon != std::string_view::npos) {
      if (colon == 0) return std::unexpected("invalid authority");
      port = a.substr(colon + 1);
    }
  }
  // An empty port, as in "h:", is accepted, and the colon stays in the authority.
  if (!port.empty()) {
    // The 16-bit type sets the upper limit: 65535 parses, 65536 is out of range. The test on `end`
    // rejects trailing text such as "80x".
    std::uint16_t value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || !is_digit(port.front()))
      return std::unexpected("invalid port");
  }
  return {};
}

}  // namespace

std::expected<H2RequestTarget, std::string> parse_request_uri(std::string_view uri) {
  const std::size_t sep = uri.find("://");
  if (sep == std::string_view::npos || !is_scheme(uri.substr(0, sep))) return std::unexpected("invalid format");
  H2RequestTarget out;
  out.scheme = uri.substr(0, sep);
  std::string_view rest = uri.substr(sep + 3);
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const std::size_t path_at = rest.find_first_of("/?");
  // With no "/" or "?" path_at is npos, and substr then takes all of `rest` as the authority.
  const std::string_view authority = rest.substr(0, path_at);
  if (auto ok = check_authority(authority); !ok) return std::unexpected(std::move(ok.error()));
  out.authority = authority;
  const std::string_view path = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  for (char c : path)
    if (!is_path_char(c)) return std::unexpected("invalid uri character");
  // Supplies the slash that a bare authority or a query alone lacks; a path that starts with "/"
  // is appended unchanged.
  if (path.empty() || path.front() == '?') out.path = "/";
  out.path += path;
  return out;
}

}  // namespace vesk::transport
