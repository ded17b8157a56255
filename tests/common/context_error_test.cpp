/*
 * Follows one error as context is added to it, checking the one-line chain and the multi-line
 * report at each depth.
 */
#include "common/context_error.hpp"

#include <gtest/gtest.h>

namespace vesk::common {
namespace {

TEST(ContextError, ChainAndReport) {
  const ContextError root("Permission denied");
  EXPECT_EQ(root.message(), "Permission denied");
  EXPECT_TRUE(root.causes().empty());
  EXPECT_EQ(root.chain(), "Permission denied");
  EXPECT_EQ(format_error_report(root), "Error: Permission denied\n");

  // The new text becomes the message and the old message moves down to the first cause. A single
  // cause is printed without a number; from two on they are numbered from 0.
  const ContextError one = root.context("failed to open /x");
  EXPECT_EQ(one.message(), "failed to open /x");
  EXPECT_EQ(one.chain(), "failed to open /x: Permission denied");
  EXPECT_EQ(format_error_report(one),
            "Error: failed to open /x\n\nCaused by:\n    Permission denied\n");

  // Works on a temporary copy, so the last check can show that one kept its own chain.
  const ContextError two = ContextError(one).context("loading failed");
  EXPECT_EQ(two.message(), "loading failed");
  ASSERT_EQ(two.causes().size(), 2u);
  EXPECT_EQ(two.causes()[0], "failed to open /x");
  EXPECT_EQ(two.chain(), "loading failed: failed to open /x: Permission denied");
  EXPECT_EQ(format_error_report(two),
            "Error: loading failed\n\nCaused by:\n    0: failed to open /x\n"
            "    1: Permission denied\n");
  EXPECT_EQ(one.chain(), "failed to open /x: Permission denied");  // the copy is untouched
}

}  // namespace
}  // namespace vesk::common
