// external_plugins_allowed: whether proxy entries may name an external plugin
// executable. True at process start; the command line's
// --no-external-plugins turns it off once, before any configuration is read,
// for the life of the process (reloads included). Built-in plugins are not
// affected.
#pragma once

namespace vesk::config {

bool external_plugins_allowed() noexcept;

// Called once by the program entry, right after the command line is parsed.
void set_external_plugins_allowed(bool allowed) noexcept;

}  // namespace vesk::config
