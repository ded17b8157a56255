/*
 * Checks that a ReadyNotifier hands its starter one result and is spent afterwards. Each test
 * makes a oneshot channel, gives the sending end to the notifier and reads the other end as the
 * starter would. The result is itself an expected, holding either the ready value or a failure
 * message.
 */
#include "listener/ready_notifier.hpp"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace vesk::listener {
namespace {

using Result = ReadyResult<int>;
constexpr char kSpentWarning[] = "ReadyNotifier::ready called but tx was already None";

// take: the value the starter receives now, if any.
std::optional<Result> take(common::oneshot::Receiver<Result>& rx) {
  // An error here means that no value came, whether the channel is empty or closed. A failure sent
  // by the notifier is a value and is passed on.
  auto got = rx.try_recv();
  if (!got) return std::nullopt;
  return std::move(*got);
}

struct FakeListener {
  ReadyNotifier<int> ready_notifier;
};

// Exactly one result reaches the starter, whichever way the notifier ends.
TEST(ReadyNotifier, DeliversExactlyOneResult) {
  struct Case {
    const char* name;
    void (*end)(ReadyNotifier<int>&);
    Result want;
  };
  // Of two calls the first one wins: ready(1) followed by fail("late") delivers 1. Assigning an
  // empty notifier over an armed one releases the old sender, which must report a failure instead
  // of leaving the starter waiting.
  const Case cases[] = {
      {"ready", [](ReadyNotifier<int>& n) { n.ready(7); }, 7},
      {"fail", [](ReadyNotifier<int>& n) { n.fail("bind refused"); }, std::unexpected(std::string("bind refused"))},
      {"dropped armed", [](ReadyNotifier<int>& n) { n = ReadyNotifier<int>(); },
       std::unexpected(std::string("listener setup failed before reaching readiness"))},
      {"ready then fail", [](ReadyNotifier<int>& n) { n.ready(1); n.fail("late"); }, 1},
      {"fail then ready", [](ReadyNotifier<int>& n) { n.fail("first"); n.ready(2); }, std::unexpected(std::string("first"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = common::oneshot::channel<Result>();
    {
      // The inner block destroys the notifier before the channel is read, so the checks below also
      // cover what its destructor does once it is spent.
      auto n = std::make_unique<ReadyNotifier<int>>(std::move(tx));
      ASSERT_TRUE(n->is_armed());
      c.end(*n);
      EXPECT_FALSE(n->is_armed());
    }
    EXPECT_EQ(take(rx), c.want);
    // Nothing further: the channel is closed after its one value.
    EXPECT_EQ(rx.try_recv(), std::unexpected(common::oneshot::TryRecvError::Closed));
  }
}

TEST(ReadyNotifier, ReadyOnSpentWarnsOnceAndFailStaysQuiet) {
  test::LogCapture logs;
  auto [tx, rx] = common::oneshot::channel<Result>();
  ReadyNotifier<int> n(std::move(tx));
  n.ready(1);
  n.ready(2);
  n.fail("ignored");
  int warnings = 0;
  for (const std::string& e : logs.events()) warnings += e.find(kSpentWarning) != std::string::npos;
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(take(rx), Result(1));
}

TEST(ReadyNotifier, StarterThatStoppedWaitingIsIgnored) {
  auto [tx, rx] = common::oneshot::channel<Result>();
  rx.close();
  ReadyNotifier<int> n(std::move(tx));
  n.ready(3);  // neither throws nor warns
  // The attempt spends the notifier even though nobody receives the value.
  EXPECT_FALSE(n.is_armed());
}

TEST(ReadyNotifier, WithReadyNotifierRearmsAndReleasesTheOldStarter) {
  auto [old_tx, old_rx] = common::oneshot::channel<Result>();
  auto [new_tx, new_rx] = common::oneshot::channel<Result>();
  FakeListener l = with_ready_notifier(FakeListener{ReadyNotifier<int>(std::move(old_tx))}, std::move(new_tx));
  // Replacing the notifier must release the old starter at once, before the new one gets any
  // result.
  EXPECT_EQ(take(old_rx), Result(std::unexpected(std::string(kReadinessNotReached))));
  ASSERT_TRUE(l.ready_notifier.is_armed());
  l.ready_notifier.ready(9);
  EXPECT_EQ(take(new_rx), Result(9));
}

}  // namespace
}  // namespace vesk::listener
