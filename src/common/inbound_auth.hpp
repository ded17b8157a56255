// Checking the user name and password that a client of an inbound listener
// (HTTP proxy Basic authentication, SOCKS5 user/password) presents.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace vesk::common {

// InboundUsers maps each configured user name to its password.
using InboundUsers = std::unordered_map<std::string, std::string>;

// check_inbound_credentials is true when `users` holds `user` with exactly
// `password`. An empty table accepts nobody. The comparison takes the same
// time whether the user is unknown, the password differs in content or in
// length, or it matches: SHA-256 digests are compared in constant time, and
// an unknown user is compared against a dummy digest.
bool check_inbound_credentials(const InboundUsers& users, std::string_view user,
                               std::string_view password);

}  // namespace vesk::common
