// external_plugins_allowed: whether proxy entries may name an external plugin
// executable. True at process start; the command line's
// --no-external-plugins turns it off once, before any configuration is read,
// for the life of the process (reloads included). Built-in plugins are not
// affected.
#pragma once

#include <optional>
#include <string_view>

namespace vesk::config {

bool external_plugins_allowed() noexcept;

// is_external_plugin: a Shadowsocks `plugin` that names an external SIP003
// program rather than a built-in plugin. False for an absent or empty name
// and for the built-ins "obfs", "simple-obfs", "v2ray-plugin",
// "gost-plugin", "shadow-tls", "restls", "jls", "ech-tls-tunnel" and "kcptun"
// (exact, case-sensitive); true for every other name.
bool is_external_plugin(std::optional<std::string_view> plugin) noexcept;

// Called once by the program entry, right after the command line is parsed.
void set_external_plugins_allowed(bool allowed) noexcept;

}  // namespace vesk::config
