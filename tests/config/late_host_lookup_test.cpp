/*
 * Checks that LateHostLookup answers through the operating system until hand_over gives it a
 * resolver, and through that resolver afterwards.
 */
#include "config/late_host_lookup.hpp"

#include <gtest/gtest.h>

#include "support/async_test.hpp"
#include "support/fake_resolvers.hpp"

namespace vesk::config {
namespace {

class LateLookup : public test::AsyncTest {
 protected:
  LateHostLookup late_;
  common::DialContext ctx_;
};

TEST_F(LateLookup, OperatingSystemUntilAResolverIsHandedOver) {
  // "localhost" comes from the hosts file; the fake knows it otherwise.
  auto before = run(late_.lookup(ctx_, "localhost"));
  ASSERT_TRUE(before.has_value()) << before.error().message();
  ASSERT_FALSE(before->empty());
  for (const common::IpAddr& ip : *before) EXPECT_TRUE(ip.is_loopback()) << ip.to_string();

  auto fake = std::make_shared<test::FakeLookup>();
  // This address is not loopback, so the second answer cannot be mistaken for the system's.
  fake->answers["localhost"] = std::vector<common::IpAddr>{test::ip("192.0.2.7")};
  late_.hand_over(fake);
  auto after = run(late_.lookup(ctx_, "localhost"));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, std::vector<common::IpAddr>{test::ip("192.0.2.7")});
  EXPECT_EQ(fake->calls, 1);
}

}  // namespace
}  // namespace vesk::config
