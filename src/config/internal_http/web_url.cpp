/*
 * Parses http and https URLs into normalised parts, resolves references against a base, and writes
 * the result back in full or redacted form. WebUrl::parse hands over to UrlParser, which cleans
 * the text, reads the scheme, then either reads an authority of its own or copies one from the
 * base. Hosts go through percent-decoding, IDNA mapping and, where they end in a number, IPv4
 * reading. Text is percent-encoded as it is stored, so href() and redacted() merely join the
 * fields. The scheme must be set before the authority is read, because dropping a default port
 * depends on it.
 */
#include "config/internal_http/web_url.hpp"

#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <unicode/uidna.h>

#include "common/ip_addr.hpp"
#include "common/redact_url.hpp"

namespace vesk::config {

namespace {

constexpr std::uint16_t kHttpPort = 80;
constexpr std::uint16_t kHttpsPort = 443;
// Room for the ASCII form of a host: UTS #46 output of a 4 KiB input fits
// many times over; longer hosts are refused before ICU sees them.
constexpr std::size_t kMaxHostBytes = 4096;

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Doubles as the test for a special scheme: no value means the URL is kept opaque. The match is
// exact, so callers pass a scheme already in lower case.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return kHttpPort;
  if (scheme == "https") return kHttpsPort;
  return std::nullopt;
}

// The percent-encode sets of the URL standard, each a superset of the last.
enum class EncodeSet { Fragment, Query, SpecialQuery, Path, Userinfo };

// No list holds "%", so escapes already in the input stay as they are: "%20" is not turned into
// "%2520".
bool in_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7e) return true;  // C0 controls and non-ASCII
  const auto has = [b](std::string_view chars) { return chars.find(static_cast<char>(b)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::Fragment: return has(" \"<>`");
    case EncodeSet::Query: return has(" \"#<>");
    case EncodeSet::SpecialQuery: return has(" \"#<>'");
    case EncodeSet::Path: return has(" \"#<>?^`{}");
    case EncodeSet::Userinfo: return has(" \"#<>?^`{}/:;=@[\\]|");
  }
  return true;
}

// Appends to out and never clears it, so callers start with an empty string. A space, 0x20,
// becomes "%20" from its high nibble 2 and low nibble 0.
void percent_encode(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    // The table index below needs an unsigned byte; a negative char would shift to a negative
    // index.
    const auto b = static_cast<unsigned char>(c);
    if (in_set(b, set)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    } else {
      out += c;
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass without rescanning its output: "%2541" gives "%41", not "A". A "%" without
// two hex digits after it is copied unchanged.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// --- IPv4 -----------------------------------------------------------------

// An IPv4 part: decimal, "0x" hex, or octal with a leading zero.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  // An empty part is no number, so a host such as "1..2" is refused. A bare "0x" does count and
  // yields 0, since the prefix is removed before the digit loop.
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    // hex_value serves all three radixes; the range test then refuses "8" in octal or "a" in
    // decimal. Digits are still checked after the value has stopped growing.
    const int d = hex_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    // Anything past 2^32 fails later; stop growing before it could wrap.
    if (value <= 0xffffffffULL) value = value * radix + static_cast<unsigned>(d);
  }
  return value;
}

// Returns at least one part, even for an empty host, so callers may use back() unchecked. The
// parts are views into host, and a trailing dot gives an empty last part.
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = host.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(host.substr(start));
      return parts;
    }
    parts.push_back(host.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host must be IPv4. One trailing dot is ignored, so "1.2.3.4." counts too.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  // All-digit labels count even when they are not valid numbers: "a.09" goes to parse_ipv4_host
  // and fails there, since 9 is not an octal digit, instead of passing as a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4_host(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected("invalid IPv4 address");
  // The last number fills all the bytes the earlier ones leave. For "127.1" that is 5 - 2 = 3
  // bytes, so 1 is below 2^24 and the result is 1 + (127 << 24), or 127.0.0.1. A single number
  // gets 4 bytes, and that shift by 32 needs the 64-bit constant.
  const unsigned last_bytes = static_cast<unsigned>(5 - numbers.size());
  if (numbers.back() >= (1ULL << (8 * last_bytes))) return std::unexpected("invalid IPv4 address");
  std::uint64_t value = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
  return common::IpAddr::v4(static_cast<std::uint32_t>(value)).to_string();
}

// --- IPv6 -----------------------------------------------------------------

// The URL standard's IPv6 serialiser: lower-case hex groups, the first
// longest run of two or more zero groups as "::", no embedded IPv4 form.
std::string serialize_ipv6(const common::IpAddr& addr) {
  const auto& b = addr.octets16();
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (b[2 * i] << 8) | b[2 * i + 1];
  // Starting at length 1 means a lone zero group is written as "0", and the strict comparison
  // below keeps the first of two equally long runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // Inside the address the previous group has already written one colon, so one more completes
      // "::"; at the start both are needed. For 2001:db8::1 the run begins at group 2 with length
      // 5, and i moves on to group 7.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", groups[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// --- Domains --------------------------------------------------------------

const UIDNA* uts46() {
  // Opened once, on first use, and shared by all later calls; the static initialisation is
  // thread-safe. A failed open is remembered as null, after which domain_to_ascii refuses each
  // domain.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* made = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return U_FAILURE(status) ? nullptr : made;
  }();
  return idna;
}

std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  if (idna == nullptr || domain.size() > kMaxHostBytes) return std::unexpected("invalid international domain name");
  std::string out(kMaxHostBytes * 4, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &status);
  // No DNS length checks and no hyphen checks (VerifyDnsLength and
  // CheckHyphens are false for URLs).
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Two kinds of failure are checked: status covers the call itself, including an output buffer
  // that is too small, while info.errors reports problems in the name. Only after both may len be
  // used as the result size.
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::unexpected("invalid international domain name");
  out.resize(static_cast<std::size_t>(len));
  // Mapping can remove characters, so a non-empty input such as a lone soft hyphen can still end
  // up with no host.
  if (out.empty()) return std::unexpected("empty host");
  return out;
}

// Refusing "%" here stops an escape that survives the single decoding pass from staying in the
// host.
bool is_forbidden_domain_byte(unsigned char b) {
  if (b <= 0x20 || b == 0x7f || b == '%') return true;
  return std::string_view("#/:<>?@[\\]^|").find(static_cast<char>(b)) != std::string_view::npos;
}

std::expected<std::string, std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::unexpected("empty host");
  // Bracketed text goes straight to the address parser, with neither percent-decoding nor IDNA
  // mapping.
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::unexpected("invalid IPv6 address");
    const auto addr = common::parse_ipv6_addr(input.substr(1, input.size() - 2));
    if (!addr) return std::unexpected("invalid IPv6 address");
    return serialize_ipv6(*addr);
  }
  const std::string decoded = percent_decode(input);
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return ascii;
  // This check has to follow decoding and mapping, since either can produce a delimiter: "a%2Fb"
  // becomes "a/b" and is refused.
  for (const char c : *ascii)
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::unexpected("invalid domain character");
  // Tested on the mapped form, so digits written as escapes or in full width are also read as
  // IPv4.
  if (ends_in_a_number(*ascii)) return parse_ipv4_host(*ascii);
  return ascii;
}

}  // namespace

// UrlParser: the parsing steps, a friend of WebUrl.
class UrlParser {
 public:
  static std::expected<WebUrl, std::string> parse(std::string_view raw, const WebUrl* base);

 private:
  static std::expected<void, std::string> parse_authority(WebUrl& url, std::string_view auth);
  static void parse_path(std::vector<std::string>& segments, std::string_view path);
  static void parse_query_fragment(WebUrl& url, std::string_view rest);
  static std::string join_path(const std::vector<std::string>& segments);
  static std::vector<std::string> split_path(const std::string& path);
};

std::expected<void, std::string> UrlParser::parse_authority(WebUrl& url, std::string_view auth) {
  // With the last "@" as the split, "a@b@h" has host "h" and user name "a%40b". The first colon in
  // the userinfo ends the user name; later ones belong to the password and are encoded.
  if (const auto at = auth.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = auth.substr(0, at);
    const auto colon = userinfo.find(':');
    percent_encode(url.username_, userinfo.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos) percent_encode(url.password_, userinfo.substr(colon + 1), EncodeSet::Userinfo);
    auth.remove_prefix(at + 1);
    if (auth.empty()) return std::unexpected("invalid credentials");
  }
  // The port starts at the first ":" outside brackets.
  std::size_t colon = std::string_view::npos;
  // The colons of "[::1]:81" inside the brackets are skipped, leaving the last one to mark the
  // port.
  bool in_brackets = false;
  for (std::size_t i = 0; i < auth.size(); ++i) {
    if (auth[i] == '[') in_brackets = true;
    if (auth[i] == ']') in_brackets = false;
    if (auth[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const auto host_text = auth.substr(0, colon);
  if (host_text.empty()) return std::unexpected("empty host");
  auto host = parse_host(host_text);
  if (!host) return std::unexpected(std::move(host.error()));
  url.host_ = std::move(*host);
  if (colon != std::string_view::npos) {
    const auto port_text = auth.substr(colon + 1);
    if (!port_text.empty()) {
      std::uint32_t port = 0;
      for (const char c : port_text) {
        if (!is_digit(c)) return std::unexpected("invalid port number");
        port = port * 10 + static_cast<unsigned>(c - '0');
        // Checking after each digit keeps port at 65535 or less before the next multiplication, so
        // a long digit string cannot overflow. Leading zeros are accepted.
        if (port > 0xffff) return std::unexpected("invalid port number");
      }
      if (port != default_port(url.scheme_)) url.port_ = static_cast<std::uint16_t>(port);
    }
  }
  return {};
}

namespace {

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  // The matching spellings run from 2 bytes ("..") to 6 ("%2e%2e"), so longer segments are
  // rejected before a copy is made.
  if (s.size() < 2 || s.size() > 6) return false;
  std::string l;
  for (const char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

// parse_path runs the path state over `path` (backslashes already slashes,
// no leading slash), appending to `segments`.
void UrlParser::parse_path(std::vector<std::string>& segments, std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    const bool last = slash == std::string_view::npos;
    const auto segment = path.substr(start, last ? std::string_view::npos : slash - start);
    if (is_double_dot(segment)) {
      // At the root there is nothing to remove, so extra ".." segments have no effect.
      if (!segments.empty()) segments.pop_back();
      // A final dot segment leaves an empty segment, which keeps the trailing slash: "a/b/.."
      // gives "/a/". Every branch adds a segment at the end, so the joined path always starts with
      // "/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      percent_encode(encoded, segment, EncodeSet::Path);
      segments.push_back(std::move(encoded));
    }
    if (last) return;
    start = slash + 1;
  }
}

std::string UrlParser::join_path(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

// Reverses join_path: "/a/b/" gives "a", "b" and an empty segment. The segments are already
// encoded.
std::vector<std::string> UrlParser::split_path(const std::string& path) {
  std::vector<std::string> segments;
  if (path.empty()) return segments;
  std::size_t start = 1;
  for (;;) {
    const auto slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return segments;
    start = slash + 1;
  }
}

// parse_query_fragment reads "?query#fragment" (either part optional) from
// `rest`, which starts at "?" or "#" or is empty.
void UrlParser::parse_query_fragment(WebUrl& url, std::string_view rest) {
  // The "#" is found first, so a "?" after it belongs to the fragment.
  const auto hash = rest.find('#');
  const auto before = rest.substr(0, hash);
  if (!before.empty() && before.front() == '?') {
    // Set even when nothing follows the "?", which lets href() tell an empty query from none.
    url.query_.emplace();
    percent_encode(*url.query_, before.substr(1), EncodeSet::SpecialQuery);
  }
  if (hash != std::string_view::npos) {
    url.fragment_.emplace();
    percent_encode(*url.fragment_, rest.substr(hash + 1), EncodeSet::Fragment);
  }
}

std::expected<WebUrl, std::string> UrlParser::parse(std::string_view raw, const WebUrl* base) {
  // Trim C0 controls and spaces at both ends, drop tabs and newlines.
  while (!raw.empty() && is_c0_or_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && is_c0_or_space(raw.back())) raw.remove_suffix(1);
  // rest is a view into this string, so it must stay unchanged until parsing ends.
  std::string input;
  input.reserve(raw.size());
  for (const char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  WebUrl url;
  std::string_view rest = input;
  // Scheme: an ASCII letter, then letters, digits, "+", "-", "." up to ":".
  if (!rest.empty() && is_alpha(rest.front())) {
    std::size_t i = 1;
    while (i < rest.size() && (is_alpha(rest[i]) || is_digit(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.'))
      ++i;
    // Without the colon the letters are part of a relative reference. With it, "localhost:8080/x"
    // has the scheme "localhost" and is kept opaque.
    if (i < rest.size() && rest[i] == ':') {
      for (const char c : rest.substr(0, i)) url.scheme_ += lower(c);
      rest.remove_prefix(i + 1);
    }
  }
  if (url.scheme_.empty()) {
    // An opaque base cannot be joined, so it is treated like no base.
    if (base == nullptr || !base->special_) return std::unexpected("relative URL without a base");
    url.scheme_ = base->scheme_;
  } else if (!default_port(url.scheme_)) {
    url.path_ = std::string(rest);
    return url;
  }
  url.special_ = true;

  // Backslashes read as slashes up to the query or fragment.
  std::string head(rest.substr(0, rest.find_first_of("?#")));
  for (char& c : head)
    if (c == '\\') c = '/';
  // Replacing backslashes keeps the length, so head.size() still marks where the query or fragment
  // starts in rest.
  const std::string_view tail = rest.substr(head.size());
  std::string_view h = head;

  // rest moves past the start of input only when a scheme was removed.
  const bool has_scheme = rest.data() != input.data();
  // Against an http base, "http:p" is relative, while "https:p" is absolute with host "p". When
  // this is false, base cannot be null: either the scheme came from it or it was compared here.
  const bool absolute = has_scheme && (base == nullptr || base->scheme_ != url.scheme_);
  if (absolute || h.starts_with("//")) {
    // Authority after any number of slashes.
    while (!h.empty() && h.front() == '/') h.remove_prefix(1);
    const auto path_start = h.find('/');
    if (auto ok = parse_authority(url, h.substr(0, path_start)); !ok) return std::unexpected(ok.error());
    std::vector<std::string> segments;
    parse_path(segments, path_start == std::string_view::npos ? std::string_view{} : h.substr(path_start + 1));
    url.path_ = join_path(segments);
    parse_query_fragment(url, tail);
    return url;
  }

  // A reference relative to `base`, which shares the scheme.
  url.username_ = base->username_;
  url.password_ = base->password_;
  url.host_ = base->host_;
  url.port_ = base->port_;
  // An empty reference or "#f" keeps the base's query, while "?q" replaces it. The base's fragment
  // is never carried over.
  if (h.empty()) {
    url.path_ = base->path_;
    if (tail.empty() || tail.front() == '#') url.query_ = base->query_;
    parse_query_fragment(url, tail);
    return url;
  }
  std::vector<std::string> segments;
  if (h.front() == '/') {
    parse_path(segments, h.substr(1));
  } else {
    segments = split_path(base->path_);
    // The base's last segment is dropped before joining: "c" against "/a/b" gives "/a/c". A ".."
    // in the reference can then remove further base segments.
    if (!segments.empty()) segments.pop_back();
    parse_path(segments, h);
  }
  url.path_ = join_path(segments);
  parse_query_fragment(url, tail);
  return url;
}

std::expected<WebUrl, std::string> WebUrl::parse(std::string_view input, const WebUrl* base) {
  return UrlParser::parse(input, base);
}

std::uint16_t WebUrl::port_or_default() const noexcept {
  if (port_) return *port_;
  // An opaque URL has no known port and gives 0.
  return default_port(scheme_).value_or(0);
}

std::optional<UrlOrigin> WebUrl::origin() const {
  if (!special_) return std::nullopt;
  return UrlOrigin{scheme_, host_, port_or_default()};
}

std::string WebUrl::href() const {
  if (!special_) return scheme_ + ":" + path_;
  std::string out = scheme_ + "://";
  if (has_userinfo()) {
    out += username_;
    if (!password_.empty()) out += ":" + password_;
    out += '@';
  }
  out += host_;
  if (port_) out += fmt::format(":{}", *port_);
  out += path_;
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string WebUrl::redacted() const {
  // An opaque URL has no separate userinfo or query fields to leave out, so its whole text goes
  // through the text redactor.
  if (!special_) return common::redact_url(href());
  std::string out = scheme_ + "://" + host_;
  if (port_) out += fmt::format(":{}", *port_);
  out += path_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

bool same_origin(const WebUrl& a, const WebUrl& b) {
  const auto oa = a.origin();
  const auto ob = b.origin();
  return oa && ob && *oa == *ob;
}

std::string redact_url_text(std::string_view text) {
  return common::redact_url(text.substr(0, text.find('?')));
}

}  // namespace vesk::config
