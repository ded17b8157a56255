/*
 * Checks a user and password pair against a table of inbound users. Each row runs against the same
 * three users, and a pair passes only when the user exists and the password matches in full.
 */
#include "common/inbound_auth.hpp"

#include <gtest/gtest.h>

namespace vesk::common {
namespace {

TEST(InboundAuthTest, ChecksUserAndExactPassword) {
  // The empty password and the one with a colon are ordinary stored values here, so neither may be
  // treated specially.
  const InboundUsers users = {{"alice", "s3cret"}, {"bob", ""}, {"carol", "pa:ss"}};
  const struct {
    const char* name;
    std::string_view user;
    std::string_view password;
    bool ok;
  } cases[] = {
      {"match", "alice", "s3cret", true},
      {"last byte differs", "alice", "s3creT", false},
      {"one byte longer", "alice", "s3cret!", false},
      {"one byte shorter", "alice", "s3cre", false},
      {"empty given", "alice", "", false},
      {"unknown user", "mallory", "s3cret", false},
      {"user is case-sensitive", "Alice", "s3cret", false},
      {"empty stored password", "bob", "", true},
      {"empty stored, something given", "bob", "x", false},
      {"colon in password", "carol", "pa:ss", true},
      {"unknown user with empty password", "nobody", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_inbound_credentials(users, c.user, c.password), c.ok);
  }
}

TEST(InboundAuthTest, EmptyTableAcceptsNobody) {
  // Even an empty user with an empty password is refused, because no entry can match.
  EXPECT_FALSE(check_inbound_credentials({}, "", ""));
  EXPECT_FALSE(check_inbound_credentials({}, "alice", "s3cret"));
}

}  // namespace
}  // namespace vesk::common
