// The inbound authentication step of the runtime build: "authentication"
// becomes the user table and "skip-auth-prefixes" the networks whose clients
// need no credentials. No password ever reaches a message or a log line.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/inbound_auth.hpp"
#include "common/ip_addr.hpp"
#include "config/config_error.hpp"

namespace vesk::config {

struct InboundAuthSettings {
  // Never null; empty without "authentication".
  std::shared_ptr<const common::InboundUsers> users;
  // Never null; 127.0.0.1/32 and ::1/128 first, then the configured ones.
  std::shared_ptr<const std::vector<common::IpNet>> skip_prefixes;
};

// build_inbound_auth: each "user:pass" entry split at its first ":" (a later
// entry for a user replaces the earlier); an entry without ":" or with an
// empty user fails, an empty password warns (target vesk_config::auth). A
// skip prefix that is not a CIDR network fails, in every mode.
ConfigResult<InboundAuthSettings> build_inbound_auth(const std::optional<std::vector<std::string>>& authentication,
                                                     const std::optional<std::vector<std::string>>& skip_auth_prefixes);

}  // namespace vesk::config
