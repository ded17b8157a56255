/*
 * Checks how optional user entries and CIDR lists become inbound auth settings, along with the log
 * lines and error texts this produces. Absent options still give usable settings: an empty user
 * table and the two loopback prefixes. The log is captured while settings are built, so the tests
 * can also tell what must not be written there.
 */
#include "config/inbound_auth_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace vesk::config {
namespace {

using Strings = std::vector<std::string>;

TEST(InboundAuthSettingsTest, Users) {
  test::LogCapture log("warn");
  // For a repeated name the later entry wins, so a ends up with c. Only the first colon splits, so
  // y:p:q gives the password p:q.
  auto r = build_inbound_auth(Strings{"a:b", "a:c", "x:", "y:p:q"}, std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r->users, (common::InboundUsers{{"a", "c"}, {"x", ""}, {"y", "p:q"}}));
  EXPECT_EQ(log.events(),
            Strings{"WARN vesk_config::auth: authentication: entry x has an empty password; accepted but this may be "
                    "a configuration error (Class B divergence from upstream: warn-once)"});
  auto none = build_inbound_auth(std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->users->empty());
}

TEST(InboundAuthSettingsTest, ErrorsNeverShowAPassword) {
  struct Case {
    Strings entries;
    std::string error;
  };
  // An entry without a colon may be a bare password, so the error gives its position, counted from
  // one, and not its text.
  const Case cases[] = {
      {{"a:b", "hunter2"},
       "authentication: malformed entry #2 \xE2\x80\x94 expected 'user:pass' format (Class A divergence from upstream: "
       "NOT silently ignored)"},
      {{":hunter2"}, "authentication: malformed entry : \xE2\x80\x94 username must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Capturing from trace up lets the check below cover low-level log lines too.
    test::LogCapture log("trace");
    auto r = build_inbound_auth(c.entries, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_FALSE(log.contains("hunter2"));
  }
}

TEST(InboundAuthSettingsTest, SkipPrefixes) {
  auto text = [](const InboundAuthSettings& s) {
    std::string out;
    for (const common::IpNet& n : *s.skip_prefixes) out += (out.empty() ? "" : " ") + n.to_string();
    return out;
  };
  EXPECT_EQ(text(*build_inbound_auth(std::nullopt, std::nullopt)), "127.0.0.1/32 ::1/128");
  // An empty list acts like no list, and given prefixes are added after loopback, not in its
  // place.
  EXPECT_EQ(text(*build_inbound_auth(std::nullopt, Strings{})), "127.0.0.1/32 ::1/128");
  EXPECT_EQ(text(*build_inbound_auth(std::nullopt, Strings{"192.168.0.0/16", "fd00::/8"})),
            "127.0.0.1/32 ::1/128 192.168.0.0/16 fd00::/8");
  // One bad prefix fails the whole build, even with valid users and a valid prefix before it.
  auto bad = build_inbound_auth(Strings{"a:b"}, Strings{"10.0.0.0/8", "10.0.0.1"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "skip-auth-prefixes: invalid CIDR 10.0.0.1: invalid IP address syntax");
}

}  // namespace
}  // namespace vesk::config
