/*
 * Builds the user table and the list of networks exempt from authentication, and stops at the
 * first bad entry, so partial settings never come out. Users are handled first, then the networks,
 * which start with the loopback ones. Both are filled through mutable pointers and handed over as
 * pointers to const.
 */
#include "config/inbound_auth_settings.hpp"

#include <fmt/format.h>

#include "common/log.hpp"

namespace vesk::config {
namespace {

constexpr std::string_view kAuthTarget = "vesk_config::auth";
// Each literal must be a valid network: the parse result is dereferenced below without a check.
constexpr std::string_view kLoopbackPrefixes[] = {"127.0.0.1/32", "::1/128"};

ConfigError inbound_auth_settings_fail(std::string text) { return ConfigError{std::move(text)}; }

}  // namespace

ConfigResult<InboundAuthSettings> build_inbound_auth(const std::optional<std::vector<std::string>>& authentication,
                                                     const std::optional<std::vector<std::string>>& skip_auth_prefixes) {
  auto users = std::make_shared<common::InboundUsers>();
  if (authentication) {
    for (std::size_t i = 0; i < authentication->size(); ++i) {
      const std::string& entry = (*authentication)[i];
      // Only the first colon separates, so "bob:a:b" gives the user "bob" and the password "a:b".
      // A user name therefore cannot contain a colon.
      const std::size_t colon = entry.find(':');
      // An entry without ":" may be a bare password: it is named by its
      // position. Otherwise only the part up to the ":" is shown.
      if (colon == std::string::npos)
        return std::unexpected(inbound_auth_settings_fail(fmt::format(
            "authentication: malformed entry #{} \xE2\x80\x94 expected 'user:pass' format (Class A divergence from "
            "upstream: NOT silently ignored)",
            i + 1)));
      std::string user = entry.substr(0, colon);
      std::string password = entry.substr(colon + 1);
      // The colon is at position 0 here, so the quoted part is just ":" and the password stays out
      // of the message.
      if (user.empty())
        return std::unexpected(inbound_auth_settings_fail(fmt::format(
            "authentication: malformed entry {} \xE2\x80\x94 username must not be empty", entry.substr(0, colon + 1))));
      if (password.empty())
        VESK_WARN(kAuthTarget,
                  "authentication: entry {} has an empty password; accepted but this may be a configuration error "
                  "(Class B divergence from upstream: warn-once)",
                  user);
      // An entry with an empty password is stored as well. The warning has to come before this
      // line, which moves the user name away.
      users->insert_or_assign(std::move(user), std::move(password));
    }
  }

  auto prefixes = std::make_shared<std::vector<common::IpNet>>();
  for (std::string_view loopback : kLoopbackPrefixes) prefixes->push_back(*common::parse_ip_net(loopback));
  // Configured networks are appended, so they can widen the exemption but not remove the loopback
  // entries.
  if (skip_auth_prefixes) {
    for (const std::string& entry : *skip_auth_prefixes) {
      auto net = common::parse_ip_net(entry);
      if (!net)
        return std::unexpected(inbound_auth_settings_fail(fmt::format("skip-auth-prefixes: invalid CIDR {}: {}", entry,
                                                common::fmt_addr_parse_error(net.error()))));
      prefixes->push_back(*net);
    }
  }
  return InboundAuthSettings{std::move(users), std::move(prefixes)};
}

}  // namespace vesk::config
