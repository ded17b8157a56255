// registrable_domain: a host's public suffix and one more label, from the
// public-suffix list Debian ships (loaded once per process).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::proxy {

// registrable_domain: the tail of lower-case `host` that is its registrable
// domain; nothing for a bare label, a public suffix itself or a host the
// list cannot judge. Borrows `host` (taken as a std::string for its NUL).
std::optional<std::string_view> registrable_domain(const std::string& host);

}  // namespace vesk::proxy
