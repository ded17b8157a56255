/*
 * Checks that is_external_plugin returns false for an absent or empty plugin and for the listed
 * built-in names, and true for near misses such as a capital letter, a leading space or a path.
 */
#include "config/plugin_policy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace vesk::config {
namespace {

TEST(PluginPolicyTest, ExternalPlugins) {
  struct Case {
    std::optional<std::string_view> plugin;
    bool external;
  };
  const Case cases[] = {
      {std::nullopt, false},   {"", false},         {"obfs", false},         {"simple-obfs", false},
      {"v2ray-plugin", false}, {"gost-plugin", false}, {"shadow-tls", false}, {"restls", false},
      {"jls", false},          {"ech-tls-tunnel", false}, {"kcptun", false},
      // Exact names only: any other spelling is a program.
      {"V2ray-plugin", true},  {"obfs-local", true},   {" obfs", true},       {"/usr/bin/obfs", true},
  };
  for (const Case& c : cases) {
    // The placeholder keeps nullopt apart from the empty string in a failure message.
    SCOPED_TRACE(c.plugin.value_or("<absent>"));
    EXPECT_EQ(is_external_plugin(c.plugin), c.external);
  }
}

}  // namespace
}  // namespace vesk::config
