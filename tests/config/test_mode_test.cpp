/*
 * Checks that the test mode flag reads false until set, and that setting it twice leaves it true.
 */
#include "config/test_mode.hpp"

#include <gtest/gtest.h>

namespace vesk::config {
namespace {

TEST(ConfigTestMode, FalseUntilSetThenStays) {
  EXPECT_FALSE(config_test_mode());
  set_config_test_mode();
  EXPECT_TRUE(config_test_mode());
  set_config_test_mode();
  EXPECT_TRUE(config_test_mode());
}

}  // namespace
}  // namespace vesk::config
