// config_test_mode: set once when the process only tests its configuration
// (-t), so that the configuration build and its loaders can tell a test from
// a real start. False at process start; never cleared.
#pragma once

namespace vesk::config {

bool config_test_mode() noexcept;
void set_config_test_mode() noexcept;

}  // namespace vesk::config
