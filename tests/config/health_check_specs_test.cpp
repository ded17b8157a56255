/*
 * Checks which proxy groups get a periodic health check and with what URL, interval and lazy flag.
 * Most cases go through specs_of, which parses a YAML group list and passes the groups on with a
 * fixed test URL. One test calls the single-group function to see the built-in URL.
 */
#include "config/health_check_specs.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/raw_config_fixture.hpp"

namespace vesk::config {
namespace {

using tunnel::GroupHealthCheckSpec;

constexpr std::string_view kTestUrl = "http://127.0.0.1:9/generate_204";

// The caller's text must start its list items at column zero, since it is placed directly under
// the proxy-groups key. The parsed config dies on return, so the specs must own their strings.
std::vector<GroupHealthCheckSpec> specs_of(std::string_view groups_yaml) {
  const RawConfig raw = parse_ok("proxy-groups:\n" + std::string(groups_yaml));
  return group_health_check_specs(raw.proxy_groups.value_or(std::vector<RawProxyGroup>{}), kTestUrl);
}

TEST(GroupHealthCheckSpecs, PerGroup) {
  struct Case {
    const char* what;
    std::string group;
    std::vector<GroupHealthCheckSpec> expected;
  };
  const std::string url(kTestUrl);
  // Expected fields are name, URL, interval and lazy. A checked group without settings gets 300
  // and false. An interval of 0 means no spec at all.
  const std::vector<Case> cases = {
      {"fallback with defaults", "- {name: F, type: fallback}", {{"F", url, 300, false}}},
      {"url-test with everything", "- {name: U, type: url-test, url: 'http://x/t', interval: 60, lazy: true}",
       {{"U", "http://x/t", 60, true}}},
      {"load-balance", "- {name: L, type: load-balance, interval: 5, lazy: false}", {{"L", url, 5, false}}},
      {"interval 0 gives none", "- {name: U, type: url-test, interval: 0}", {}},
      {"select has none", "- {name: S, type: select, url: 'http://x/t', interval: 60}", {}},
      {"relay has none", "- {name: R, type: relay}", {}},
      {"type is case-sensitive", "- {name: U, type: URL-Test}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(specs_of(c.group), c.expected);
  }
}

// Specs are keyed by group name. In the second list Auto stays at index 0 while its interval
// changes from 60 to 120.
TEST(GroupHealthCheckSpecs, LaterDuplicateReplacesInPlace) {
  const std::string url(kTestUrl);
  // The second Auto disables the check; B keeps its place.
  EXPECT_EQ(specs_of("- {name: Auto, type: url-test, interval: 60}\n"
                     "- {name: B, type: fallback}\n"
                     "- {name: Auto, type: fallback, interval: 0}\n"),
            (std::vector<GroupHealthCheckSpec>{{"B", url, 300, false}}));
  // The second Auto wins at the first one's position.
  EXPECT_EQ(specs_of("- {name: Auto, type: url-test, interval: 60}\n"
                     "- {name: B, type: fallback}\n"
                     "- {name: Auto, type: url-test, interval: 120}\n"),
            (std::vector<GroupHealthCheckSpec>{{"Auto", url, 120, false}, {"B", url, 300, false}}));
}

TEST(GroupHealthCheckSpecs, BuiltInUrlIsTheDefault) {
  const RawConfig raw = parse_ok("proxy-groups: [{name: F, type: fallback}]");
  const auto spec = group_health_check_spec(raw.proxy_groups->front());
  // ASSERT stops the test here, because the next line reads the optional's value.
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->url, default_test_url());
}

}  // namespace
}  // namespace vesk::config
