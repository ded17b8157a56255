#include "api/config_edit.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_error.hpp"
#include "common/async/event.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;

class ConfigEditTest : public test::AsyncTest {
 protected:
  // Runs the io_context until nothing is ready.
  void settle() {
    io_.restart();
    io_.poll();
  }
};

// Changes run one at a time, in the order they asked, each starting from
// what the one before stored; a change whose caller went away still runs to
// its end and hands the lock on.
TEST_F(ConfigEditTest, ChangesQueueInOrderAndOutliveTheirCaller) {
  auto stored = std::make_shared<std::vector<std::string>>();
  auto release_first = std::make_shared<common::Event>();

  auto first = [stored, release_first]() -> asio::awaitable<std::string> {
    co_await release_first->wait();
    stored->push_back("first");
    co_return "first done";
  };
  auto second = [stored]() -> asio::awaitable<std::string> {
    // Starts from the first change's result.
    const std::string seen = stored->empty() ? "nothing" : stored->back();
    stored->push_back("second");
    co_return "second saw " + seen;
  };

  // The first caller gives up while its change waits.
  auto first_caller = common::spawn(io_.get_executor(), run_config_edit("first", first));
  settle();
  auto second_caller = common::spawn(io_.get_executor(), run_config_edit("second", second));
  settle();
  EXPECT_TRUE(stored->empty());
  first_caller.abort();
  settle();
  EXPECT_TRUE(first_caller.is_finished());
  EXPECT_FALSE(second_caller.is_finished());

  release_first->set();
  auto answer = run(second_caller.join());
  ASSERT_TRUE(answer);
  ASSERT_TRUE(*answer);
  EXPECT_EQ(**answer, "second saw first");
  EXPECT_EQ(*stored, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(config_edit_lock().try_lock());
}

TEST_F(ConfigEditTest, AFailedChangeIsLoggedAnsweredAndReleasesTheLock) {
  test::LogCapture logs("error");
  auto failing = []() -> asio::awaitable<ApiResponse> {
    throw std::runtime_error("TCP generation exhausted");
    co_return status_response(204);
  };
  const ApiResponse answer = run(run_locked_route("PUT /configs", failing));
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, R"({"message":"TCP generation exhausted"})");
  EXPECT_TRUE(logs.contains("configuration change 'PUT /configs' failed: TCP generation exhausted"));

  auto fine = []() -> asio::awaitable<void> { co_return; };
  EXPECT_TRUE(run(run_config_edit("after", fine)));
}

}  // namespace
}  // namespace vesk::api
