// WebUrl: the URLs the download client follows, read by the WHATWG URL
// rules for the two schemes it speaks.
//
// The subset, for "http" and "https" (the special schemes we fetch):
// - leading and trailing C0 controls and spaces are trimmed, every tab, CR
//   and LF inside is dropped, and "\" reads as "/" before the query;
// - the scheme is lower-cased; any number of slashes may follow "scheme:";
// - userinfo is split at the last "@" and percent-encoded;
// - the host is percent-decoded and mapped to ASCII by UTS #46 (ICU,
//   nontransitional, CheckBidi and CheckJoiners, no DNS length or hyphen
//   checks), lower-casing it; forbidden domain code points are refused; a
//   host ending in a number is read as IPv4 (decimal, "0x" hex and
//   leading-zero octal parts, 1 to 4 of them) and written dotted; "[...]"
//   holds an IPv6 address, written in its shortest form;
// - the port is 0-65535 digits (empty means none) and the scheme's default
//   port is dropped;
// - "." and ".." path segments (also as "%2e") are resolved; path, query and
//   fragment bytes outside their sets are percent-encoded;
// - a relative reference ("//h/p", "/p", "p", "?q", "#f", and "http:p"
//   against an http base) joins a base URL.
// Any other scheme is kept opaque: lower-cased scheme, the rest as written
// (after the trimming), no join, an opaque origin. Errors are the parser's
// short texts ("relative URL without a base", "empty host", ...).
//
// Boost.URL's RFC 3986 grammar refuses much of what these rules accept
// (raw spaces, "|", "^", backslashes, non-ASCII), so the special schemes are
// read here; IPv6 literals go through the common address parser.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::config {

struct UrlOrigin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;

  friend bool operator==(const UrlOrigin&, const UrlOrigin&) = default;
};

class WebUrl {
 public:
  // parse reads `input` on its own, or as a reference against `base`.
  static std::expected<WebUrl, std::string> parse(std::string_view input, const WebUrl* base = nullptr);

  const std::string& scheme() const noexcept { return scheme_; }
  // is_special: "http" or "https", the schemes read in full.
  bool is_special() const noexcept { return special_; }
  // host: as serialised: an ASCII domain, a dotted IPv4 address, or "[v6]".
  const std::string& host() const noexcept { return host_; }
  // port: the explicit port; none when absent or the scheme's default.
  std::optional<std::uint16_t> port() const noexcept { return port_; }
  // port_or_default: the explicit port, else 80 for http, 443 for https.
  std::uint16_t port_or_default() const noexcept;
  const std::string& path() const noexcept { return path_; }
  const std::optional<std::string>& query() const noexcept { return query_; }
  const std::optional<std::string>& fragment() const noexcept { return fragment_; }
  bool has_userinfo() const noexcept { return !username_.empty() || !password_.empty(); }

  // origin: (scheme, host, effective port); none for an opaque origin,
  // which equals no other.
  std::optional<UrlOrigin> origin() const;

  // href: the full serialisation. May carry credentials: never log it.
  std::string href() const;
  // redacted: the serialisation without userinfo and query, for logs and
  // error texts.
  std::string redacted() const;

 private:
  std::string scheme_;
  bool special_ = false;
  std::string username_;
  std::string password_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string path_;  // special: starts with "/"; opaque: everything after "scheme:"
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;

  friend class UrlParser;
};

// same_origin: both origins are tuples and equal.
bool same_origin(const WebUrl& a, const WebUrl& b);

// redact_url_text: the form of a text that failed to parse as a URL shown in
// an error: cut at its first "?", and its authority loses everything up to
// the last "@".
std::string redact_url_text(std::string_view text);

}  // namespace vesk::config
