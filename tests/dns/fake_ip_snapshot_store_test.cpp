/*
 * Checks the store that keeps the fake address table in memory and writes it to a file in the
 * background. Changes wake a task that sleeps for a while, then writes one snapshot; dropping the
 * store writes what is still pending. The fixture gives the store a ManualClock, so the task stays
 * in its sleep until a test calls release(), which also waits for the outcome of the round. Tests
 * can thus look at the file at known points: before a round, after it, or after the drop.
 */
#include "dns/fake_ip_snapshot_store.hpp"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/async/notify.hpp"
#include "common/async/runtime.hpp"
#include "dns/fake_ip_pool.hpp"
#include "support/log_capture.hpp"

namespace vesk::dns {
namespace {

namespace fs = std::filesystem;
using common::IpAddr;
using std::chrono::milliseconds;

IpAddr fake_ip_snapshot_store_ip(std::string_view s) { return *common::parse_ip_addr(s); }
common::IpNet fake_ip_snapshot_store_net(std::string_view s) { return *common::parse_ip_net(s); }

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ManualClock stands in for the persist task's timer: each sleep waits until
// the test releases it, and virtual time advances by the slept delay. Rounds
// of the task are recorded with the virtual time they ended at.
class ManualClock {
 public:
  // The callbacks hold a pointer to this clock, so it must outlive the stores opened with these
  // options.
  SnapshotStoreOptions options() {
    SnapshotStoreOptions o;
    o.sleep = [this](milliseconds d) { return sleep(this, d); };
    o.on_round = [this](PersistOutcome r) {
      std::lock_guard lock(mutex_);
      rounds_.push_back({r, now_});
      cv_.notify_all();
    };
    return o;
  }

  // Blocks until the task has asked for its n-th sleep; returns its delay.
  milliseconds wait_sleep(std::size_t n) {
    std::unique_lock lock(mutex_);
    // n counts from 1. requested_ keeps sleeps that were already released, so waiting for an
    // earlier one returns at once.
    cv_.wait(lock, [&] { return requested_.size() >= n; });
    return requested_[n - 1];
  }
  // Releases the oldest pending sleep and waits for the round it ends.
  std::pair<PersistOutcome, milliseconds> release() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !pending_.empty(); });
    auto [d, wake] = pending_.front();
    pending_.pop_front();
    // Time moves before the task wakes, so the round records the moment its sleep ended.
    now_ += d;
    // Counted before the wake-up: the wait below needs a round newer than this, not one left from
    // an earlier release.
    const std::size_t done = rounds_.size();
    wake->notify_one();
    cv_.wait(lock, [&] { return rounds_.size() > done; });
    return rounds_.back();
  }
  std::vector<milliseconds> requested() {
    std::lock_guard lock(mutex_);
    return requested_;
  }

 private:
  static boost::asio::awaitable<void> sleep(ManualClock* self, milliseconds d) {
    auto wake = std::make_shared<common::Notify>();
    {
      // The lock ends with this block. Held across the co_await, it would keep release() from
      // reaching the queue.
      std::lock_guard lock(self->mutex_);
      self->pending_.emplace_back(d, wake);
      self->requested_.push_back(d);
      self->cv_.notify_all();
    }
    // release() can run before this wait begins, so the clock relies on Notify keeping a
    // notification that arrives early.
    co_await wake->notified();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<milliseconds, std::shared_ptr<common::Notify>>> pending_;
  std::vector<milliseconds> requested_;
  std::vector<std::pair<PersistOutcome, milliseconds>> rounds_;
  milliseconds now_{0};
};

class SnapshotStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vesk_fakeip_store_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "fakeip-v4.json";
    runtime_ = *common::Runtime::build({.worker_threads = 2});
  }
  void TearDown() override {
    // The runtime stops first, so no task can still write while the folder is removed.
    runtime_->shutdown();
    fs::remove_all(dir_);
  }

  FakeIpStorePtr open(PersistedSnapshot loaded = {}) {
    // path_ is read here, so a test that wants another path must change it before calling open().
    return new_persistent_fake_ip_store(path_, std::move(loaded), runtime_->executor(), clock_.options());
  }

  fs::path dir_, path_;
  ManualClock clock_;
  // Declared after clock_ and so destroyed before it; task code that still refers to the clock
  // goes first.
  std::unique_ptr<common::Runtime> runtime_;
};

TEST_F(SnapshotStoreTest, ChangesWithinTheDelayMakeOneWrite) {
  auto store = open();
  auto pool = *new_fake_ip_pool(fake_ip_snapshot_store_net("198.18.0.1/16"), store);
  for (int i = 0; i < 10; ++i) pool->allocate_fake_ip("h" + std::to_string(i) + ".example");
  // The ten allocations share the first sleep, and no file may appear until it is released.
  EXPECT_EQ(clock_.wait_sleep(1), kPersistDelay);
  EXPECT_FALSE(fs::exists(path_));

  const auto [outcome, at] = clock_.release();
  EXPECT_EQ(outcome, PersistOutcome::Written);
  EXPECT_EQ(at, kPersistDelay);
  PersistedSnapshot on_disk = load_snapshot(path_);
  EXPECT_EQ(on_disk.entries.size(), 10u);
  EXPECT_EQ(on_disk.offset, fake_ip_snapshot_store_ip("198.18.0.13"));

  // A later change: one more write, however many wake-ups were stored.
  pool->allocate_fake_ip("late.example");
  int writes = 0;
  // A leftover wake-up can give a round that writes nothing, so rounds are released until one
  // writes.
  while (writes == 0) {
    const auto [r, t] = clock_.release();
    ASSERT_NE(r, PersistOutcome::Failed);
    writes += r == PersistOutcome::Written;
  }
  EXPECT_EQ(load_snapshot(path_).entries.size(), 11u);
}

TEST_F(SnapshotStoreTest, FileHoldsEntryCursorAndFlushState) {
  auto store = open();
  auto pool = *new_fake_ip_pool(fake_ip_snapshot_store_net("198.18.0.1/16"), store);
  pool->allocate_fake_ip("example.org");
  clock_.wait_sleep(1);
  ASSERT_EQ(clock_.release().first, PersistOutcome::Written);
  EXPECT_EQ(read_text(path_), R"({"entries":{"example.org":"198.18.0.4"},"offset":"198.18.0.4","cycle":false})");

  pool->flush_fake_ip_pool();
  while (clock_.release().first != PersistOutcome::Written) {
  }
  EXPECT_EQ(read_text(path_), R"({"entries":{},"offset":"198.18.0.3","cycle":false})");
  EXPECT_EQ(pool->fake_ip_host_by_ip(fake_ip_snapshot_store_ip("198.18.0.4")), std::nullopt);
}

TEST_F(SnapshotStoreTest, DropWritesPendingChangesBeforeItReturns) {
  auto store = open();
  auto pool = *new_fake_ip_pool(fake_ip_snapshot_store_net("198.18.0.1/16"), store);
  pool->allocate_fake_ip("a.example");
  pool->allocate_fake_ip("b.example");
  clock_.wait_sleep(1);  // the task sleeps; nothing is on disk yet
  EXPECT_FALSE(fs::exists(path_));
  // The pool shares the store, so both handles must go before the store is destroyed. The sleep is
  // never released, which leaves the final write to the destructor.
  store.reset();
  pool.reset();
  PersistedSnapshot on_disk = load_snapshot(path_);
  EXPECT_EQ(on_disk.entries.size(), 2u);
  EXPECT_EQ(on_disk.offset, fake_ip_snapshot_store_ip("198.18.0.5"));

  // A restart picks the table and the cursor up again.
  auto again = open(std::move(on_disk));
  auto pool2 = *new_fake_ip_pool(fake_ip_snapshot_store_net("198.18.0.1/16"), again);
  EXPECT_EQ(pool2->fake_ip_host_by_ip(fake_ip_snapshot_store_ip("198.18.0.4")), "a.example");
  EXPECT_EQ(pool2->allocate_fake_ip("B.example"), fake_ip_snapshot_store_ip("198.18.0.5"));
  EXPECT_EQ(pool2->allocate_fake_ip("c.example"), fake_ip_snapshot_store_ip("198.18.0.6"));
}

TEST_F(SnapshotStoreTest, DropOfACleanStoreLeavesTheFileAlone) {
  {
    auto store = open();
    EXPECT_EQ(store->snapshot_path(), path_);
    EXPECT_TRUE(store->is_persistent());
  }
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(SnapshotStoreTest, FailedWritesAreRetriedWithGrowingDelays) {
  test::LogCapture logs("warn");
  // The parent of the path is an ordinary file, so creating the folder fails on each attempt until
  // that file is removed.
  path_ = dir_ / "blocked" / "fakeip-v4.json";
  std::ofstream(dir_ / "blocked") << "not a folder";
  auto store = open();
  store->put("a.example", fake_ip_snapshot_store_ip("198.18.0.4"));
  clock_.wait_sleep(1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(clock_.release().first, PersistOutcome::Failed);
  EXPECT_TRUE(logs.contains("fakeip: persist " + path_.string() + " failed: "));
  fs::remove(dir_ / "blocked");
  // The fifth sleep, 8000 ms, ends in a write because the obstacle is gone; the change was kept
  // through four failures.
  EXPECT_EQ(clock_.release().first, PersistOutcome::Written);
  EXPECT_EQ(load_snapshot(path_).entries.size(), 1u);
  const std::vector<milliseconds> expected = {kPersistDelay, milliseconds{1000}, milliseconds{2000},
                                              milliseconds{4000}, milliseconds{8000}};
  const auto got = clock_.requested();
  ASSERT_GE(got.size(), expected.size());
  EXPECT_EQ(std::vector(got.begin(), got.begin() + 5), expected);
}

TEST_F(SnapshotStoreTest, DropStillWritesWhileWritesFail) {
  path_ = dir_ / "blocked" / "fakeip-v4.json";
  std::ofstream(dir_ / "blocked") << "not a folder";
  auto store = open();
  store->put("a.example", fake_ip_snapshot_store_ip("198.18.0.4"));
  clock_.wait_sleep(1);
  EXPECT_EQ(clock_.release().first, PersistOutcome::Failed);
  fs::remove(dir_ / "blocked");
  // The retry sleep is left pending, so the file can only come from the drop.
  store.reset();
  EXPECT_EQ(load_snapshot(path_).entries.size(), 1u);
}

TEST_F(SnapshotStoreTest, StoreOperationsKeepBothDirections) {
  PersistedSnapshot loaded;
  loaded.entries.emplace("a.example", fake_ip_snapshot_store_ip("198.18.0.4"));
  loaded.entries.emplace("twin.example", fake_ip_snapshot_store_ip("198.18.0.4"));  // one address, two hosts
  loaded.entries.emplace("c.example", fake_ip_snapshot_store_ip("198.18.0.6"));
  loaded.offset = fake_ip_snapshot_store_ip("198.18.0.6");
  auto store = open(loaded);
  EXPECT_EQ(store->load_cursor(), (FakeIpCursor{fake_ip_snapshot_store_ip("198.18.0.6"), false}));
  // Which twin wins is left open. The loser must have no forward mapping, or two hosts would share
  // the address.
  const std::optional<std::string> owner = store->get_by_ip(fake_ip_snapshot_store_ip("198.18.0.4"));
  ASSERT_TRUE(owner == "a.example" || owner == "twin.example");
  EXPECT_EQ(store->get_by_host(*owner == "a.example" ? "twin.example" : "a.example"), std::nullopt);

  // A reverse entry whose host moved on is dropped alone.
  store->put("c.example", fake_ip_snapshot_store_ip("198.18.0.7"));
  // put leaves the old reverse entry in place: c.example now points to .7 while .6 still names it.
  // A delete by address therefore removes the forward mapping only when that mapping points back
  // to the same address, as it does for .7 below.
  EXPECT_EQ(store->get_by_ip(fake_ip_snapshot_store_ip("198.18.0.6")), "c.example");
  store->del_by_ip(fake_ip_snapshot_store_ip("198.18.0.6"));
  EXPECT_FALSE(store->exists(fake_ip_snapshot_store_ip("198.18.0.6")));
  EXPECT_EQ(store->get_by_host("c.example"), fake_ip_snapshot_store_ip("198.18.0.7"));
  store->del_by_ip(fake_ip_snapshot_store_ip("198.18.0.7"));
  EXPECT_EQ(store->get_by_host("c.example"), std::nullopt);

  store->flush();
  EXPECT_EQ(store->load_cursor(), std::nullopt);
  EXPECT_FALSE(store->exists(fake_ip_snapshot_store_ip("198.18.0.4")));
  store.reset();
  // Without a pool nobody saves a new cursor after the flush, so the offset is null.
  EXPECT_EQ(read_text(path_), R"({"entries":{},"offset":null,"cycle":false})");
}

TEST_F(SnapshotStoreTest, PoolOverAnotherRangeDropsForeignEntriesAndSavesThat) {
  PersistedSnapshot loaded;
  loaded.entries.emplace("in.example", fake_ip_snapshot_store_ip("10.0.0.5"));
  loaded.entries.emplace("out.example", fake_ip_snapshot_store_ip("198.18.0.4"));
  loaded.offset = fake_ip_snapshot_store_ip("198.18.0.4");
  auto store = open(loaded);
  auto pool = *new_fake_ip_pool(fake_ip_snapshot_store_net("10.0.0.0/29"), store);
  EXPECT_EQ(pool->fake_ip_host_by_ip(fake_ip_snapshot_store_ip("198.18.0.4")), std::nullopt);
  EXPECT_EQ(pool->fake_ip_host_by_ip(fake_ip_snapshot_store_ip("10.0.0.5")), "in.example");
  // No host was allocated; the removal made while building the pool is itself a change that the
  // drop has to write.
  pool.reset();
  store.reset();
  const PersistedSnapshot on_disk = load_snapshot(path_);
  EXPECT_EQ(on_disk.entries.size(), 1u);
  EXPECT_EQ(on_disk.entries.count("in.example"), 1u);
}

}  // namespace
}  // namespace vesk::dns
