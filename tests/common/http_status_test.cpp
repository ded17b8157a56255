/*
 * Checks the text shown for an HTTP status, the number followed by its reason phrase, including
 * codes that have no known phrase.
 */
#include "common/http_status.hpp"

#include <gtest/gtest.h>

namespace vesk::common {
namespace {

TEST(HttpStatus, NumberAndReasonPhrase) {
  struct Case {
    std::uint16_t status;
    const char* display;
  };
  const Case cases[] = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {302, "302 Found"},
      {400, "400 Bad Request"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {511, "511 Network Authentication Required"},
      {299, "299 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(status_display(c.status), c.display);
  }
  // The reason itself is empty for 299, although status_display prints a placeholder for it.
  EXPECT_TRUE(canonical_reason(299).empty());
}

}  // namespace
}  // namespace vesk::common
