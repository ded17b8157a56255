// The pseudo-header fields of an HTTP/2 request taken from an absolute URI
// (RFC 9113 section 8.3.1), as the HTTP/2-based layers build their requests
// from configured hosts and paths.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vesk::transport {

struct H2RequestTarget {
  std::string scheme;     // ":scheme"
  std::string authority;  // ":authority": host and optional port, as written
  std::string path;       // ":path": path and query, "/" when the URI has none
};

// parse_request_uri reads "scheme://authority[path][?query][#fragment]" by
// the RFC 3986 grammar, without normalising anything; the fragment is not
// part of the target. The authority may not carry userinfo (RFC 9113
// forbids it in ":authority"). Errors are short texts: "invalid format"
// (no "scheme://"), "invalid uri character", "invalid authority",
// "invalid port".
std::expected<H2RequestTarget, std::string> parse_request_uri(std::string_view uri);

}  // namespace vesk::transport
