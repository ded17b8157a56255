/*
 * Assembles the result from slices of the input: the text up to and including a leading "//", the
 * authority after its last "@", and the remainder without its query. Nothing is decoded or
 * rewritten.
 */
#include "common/redact_url.hpp"

namespace vesk::common {

std::string redact_url(std::string_view url) {
  std::size_t authority = 0;
  if (const auto sep = url.find("//"); sep != std::string_view::npos) {
    // Only a "//" before any path, query or fragment opens the authority.
    const auto first_delim = url.find_first_of("/?#");
    if (first_delim == sep) authority = sep + 2;
  }
  const auto authority_end = url.find_first_of("/?#", authority);
  const std::string_view auth =
      url.substr(authority, authority_end == std::string_view::npos ? std::string_view::npos
                                                                    : authority_end - authority);
  std::string out(url.substr(0, authority));
  // The last "@" ends the userinfo: a password may hold an unescaped "@".
  if (const auto at = auth.rfind('@'); at != std::string_view::npos)
    out += auth.substr(at + 1);
  else
    out += auth;
  if (authority_end == std::string_view::npos) return out;

  std::string_view rest = url.substr(authority_end);
  const auto query = rest.find('?');
  const auto fragment = rest.find('#');
  // A "?" after "#" belongs to the fragment and stays: "/p?a=1#f" becomes "/p#f", while "/p#f?x"
  // is kept whole.
  if (query != std::string_view::npos && (fragment == std::string_view::npos || query < fragment)) {
    out += rest.substr(0, query);
    if (fragment != std::string_view::npos) out += rest.substr(fragment);
  } else {
    out += rest;
  }
  return out;
}

}  // namespace vesk::common
