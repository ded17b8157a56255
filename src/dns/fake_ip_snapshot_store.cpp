/*
 * Keeps the fake-IP mappings in two hash maps and mirrors the host side, with the cursor, to a
 * JSON file. Calls from the pool change the maps, set a dirty flag and wake a coroutine, which
 * waits out a delay and then writes a copy of the state on the blocking pool. The state the
 * coroutine needs lives in Shared, apart from the store object, so the store can be dropped while
 * a write still runs. The address side is not written; it is rebuilt from the loaded entries at
 * start. Dropping the store writes what is still pending.
 */
#include "dns/fake_ip_snapshot_store.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/async/blocking.hpp"
#include "common/async/exception_info.hpp"
#include "common/async/notify.hpp"
#include "common/async/task.hpp"
#include "common/log.hpp"
#include "dns/lru_map.hpp"

namespace vesk::dns {
namespace {

namespace asio = boost::asio;
using common::IpAddr;
using std::chrono::milliseconds;

constexpr std::string_view kFakeIpSnapshotStoreLogTarget = "vesk_dns::fakeip";

// What the persist task and the drop share with the store.
struct Shared {
  // Set before the task starts and only read afterwards, so it needs no lock; the same holds for
  // options.
  std::filesystem::path path;

  std::mutex state_mutex;  // never held together with the by_ip mutex
  // The transparent hash and comparison let find() take a string_view without building a string.
  std::unordered_map<std::string, IpAddr, StringHash, std::equal_to<>> by_host;
  std::optional<IpAddr> cursor;
  bool wrapped = false;

  std::atomic<bool> dirty{false};
  common::Notify wake;     // one stored permit wakes the task
  // Taken before state_mutex, which copy_state locks inside it. Taking them the other way round
  // could deadlock.
  std::mutex write_lock;   // around every write of the file

  SnapshotStoreOptions options;

  void mark_dirty() {
    // The flag goes up before the permit, so a task that wakes at once finds the work.
    dirty.store(true);
    wake.notify_one();
  }

  // Copies under one lock, so entries, cursor and wrapped flag belong to the same moment. The slow
  // file work then runs without state_mutex, and lookups do not wait for the disk.
  PersistedSnapshot copy_state() {
    std::lock_guard lock(state_mutex);
    PersistedSnapshot s;
    s.entries.insert(by_host.begin(), by_host.end());
    s.offset = cursor;
    s.cycle = wrapped;
    return s;
  }

  // write_pending writes the state when it is dirty. The flag is taken under
  // the write lock, so a write that is queued but not started when the store
  // is dropped still leaves its work to the drop.
  PersistOutcome write_pending() {
    std::lock_guard lock(write_lock);
    // Cleared before the copy is taken. A change made during the write raises the flag again and
    // gets its own round; clearing it afterwards would lose that change.
    if (!dirty.exchange(false)) return PersistOutcome::Clean;
    if (persist_snapshot(path, copy_state())) return PersistOutcome::Written;
    dirty.store(true);  // the newest state is not on disk yet
    return PersistOutcome::Failed;
  }
};

asio::awaitable<void> steady_sleep(milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}



// A zero retry means the last round did not fail and the task waits for a change; otherwise it
// holds the next delay. The loop ends only by an exception, normally the cancellation from the
// store's destructor.
asio::awaitable<void> persist_loop(std::shared_ptr<Shared> s) {
  milliseconds retry{0};
  for (;;) {
    // A retry must not wait here: a failed write leaves the flag up but stores no permit, so the
    // task could sleep until some later change.
    if (retry == milliseconds{0}) co_await s->wake.notified();
    const milliseconds delay = retry == milliseconds{0} ? kPersistDelay : retry;
    auto sleep = s->options.sleep ? s->options.sleep(delay) : steady_sleep(delay);
    co_await std::move(sleep);

    PersistOutcome outcome = PersistOutcome::Clean;
    // Changes made during the sleep may leave a permit behind after their data was written. That
    // extra round finds the flag down and ends as Clean without using the blocking pool.
    if (s->dirty.load()) {
      std::exception_ptr failure;
      try {
        // Named, not temporaries of the co_await expression: g++ 12 may
        // destroy those twice, releasing `s` once too often.
        auto job = [s] { return s->write_pending(); };
        // The job holds its own reference to Shared, so a write still running when the task is
        // cancelled keeps valid state.
        auto write = common::spawn_blocking(std::move(job));
        outcome = co_await std::move(write);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        // Cancellation must leave the loop. Other exceptions count as a failed write, and the flag
        // is raised again because write_pending may already have cleared it.
        if (common::is_operation_aborted(failure)) std::rethrow_exception(failure);
        VESK_WARN(kFakeIpSnapshotStoreLogTarget, "fakeip: persist task failed: {}", common::exception_text(failure));
        s->dirty.store(true);
        outcome = PersistOutcome::Failed;
      }
    }
    // Repeated failures give 1000, 2000, 4000, 8000, 16000, 32000 and then 60000 ms, since
    // doubling 32000 would pass the limit. One Clean or Written round resets the delay to zero.
    retry = outcome != PersistOutcome::Failed ? milliseconds{0}
            : retry == milliseconds{0}        ? kPersistDelay
                                              : std::min(retry * 2, kPersistRetryMax);
    if (s->options.on_round) s->options.on_round(outcome);
  }
}

// Methods that touch both maps lock them one after the other, never nested, so there is no lock
// order to keep between them. Each mutation updates the maps first and marks dirty last.
class SnapshotFakeIpStore final : public FakeIpStore {
 public:
  SnapshotFakeIpStore(std::shared_ptr<Shared> shared, std::unordered_map<IpAddr, std::string> by_ip)
      : shared_(std::move(shared)), by_ip_(std::move(by_ip)) {}

  // The task gets Shared, not the store. A reference to the store itself would keep it alive and
  // its destructor would never run.
  void start(const asio::any_io_executor& executor) { task_ = common::spawn(executor, persist_loop(shared_)); }

  // flush_on_drop: the last state reaches the file before the store is gone.
  ~SnapshotFakeIpStore() override {
    {
      // Waits for a write in progress. If that write failed, it raised the flag again before
      // unlocking, so the state is tried once more here; a job still queued will find the flag
      // down and do nothing.
      std::lock_guard lock(shared_->write_lock);
      if (shared_->dirty.exchange(false)) persist_snapshot(shared_->path, shared_->copy_state());
    }
    task_.abort();
  }

  std::optional<IpAddr> get_by_host(std::string_view host) override {
    std::lock_guard lock(shared_->state_mutex);
    auto it = shared_->by_host.find(host);
    if (it == shared_->by_host.end()) return std::nullopt;
    return it->second;
  }

  std::optional<std::string> get_by_ip(const IpAddr& addr) override {
    std::lock_guard lock(by_ip_mutex_);
    auto it = by_ip_.find(addr);
    if (it == by_ip_.end()) return std::nullopt;
    return it->second;
  }

  void put(std::string_view host, const IpAddr& addr) override {
    {
      std::lock_guard lock(by_ip_mutex_);
      by_ip_.insert_or_assign(addr, std::string(host));
    }
    {
      std::lock_guard lock(shared_->state_mutex);
      auto it = shared_->by_host.find(host);
      if (it != shared_->by_host.end())
        it->second = addr;
      else
        shared_->by_host.emplace(std::string(host), addr);
    }
    shared_->mark_dirty();
  }

  void del_by_ip(const IpAddr& addr) override {
    std::string host;
    {
      std::lock_guard lock(by_ip_mutex_);
      auto it = by_ip_.find(addr);
      if (it == by_ip_.end()) return;
      host = std::move(it->second);
      by_ip_.erase(it);
    }
    bool changed = false;
    {
      std::lock_guard lock(shared_->state_mutex);
      auto it = shared_->by_host.find(host);
      if (it != shared_->by_host.end() && it->second == addr) {
        shared_->by_host.erase(it);
        changed = true;
      }
    }
    // A reverse entry whose host moved on is not in the file.
    if (changed) shared_->mark_dirty();
  }

  bool exists(const IpAddr& addr) override {
    std::lock_guard lock(by_ip_mutex_);
    return by_ip_.contains(addr);
  }

  void flush() override {
    {
      std::lock_guard lock(by_ip_mutex_);
      by_ip_.clear();
    }
    {
      std::lock_guard lock(shared_->state_mutex);
      shared_->by_host.clear();
      shared_->cursor.reset();
      shared_->wrapped = false;
    }
    shared_->mark_dirty();
  }

  void save_cursor(const IpAddr& addr, bool wrapped) override {
    {
      std::lock_guard lock(shared_->state_mutex);
      shared_->cursor = addr;
      shared_->wrapped = wrapped;
    }
    shared_->mark_dirty();
  }

  std::optional<FakeIpCursor> load_cursor() override {
    std::lock_guard lock(shared_->state_mutex);
    if (!shared_->cursor) return std::nullopt;
    return FakeIpCursor{*shared_->cursor, shared_->wrapped};
  }

  std::size_t remove_outside(const IpAddr& first, const IpAddr& last) override {
    std::size_t gone = 0;
    {
      std::lock_guard lock(by_ip_mutex_);
      gone = std::erase_if(by_ip_, [&](const auto& e) { return !in_fake_range(e.first, first, last); });
    }
    std::size_t hosts = 0;
    {
      std::lock_guard lock(shared_->state_mutex);
      hosts = std::erase_if(shared_->by_host,
                            [&](const auto& e) { return !in_fake_range(e.second, first, last); });
    }
    if (gone != 0 || hosts != 0) shared_->mark_dirty();
    return gone;
  }

  bool is_persistent() const override { return true; }
  std::optional<std::filesystem::path> snapshot_path() const override { return shared_->path; }

 private:
  std::shared_ptr<Shared> shared_;
  std::mutex by_ip_mutex_;
  std::unordered_map<IpAddr, std::string> by_ip_;
  common::TaskHandle<void> task_;
};

}  // namespace

FakeIpStorePtr new_persistent_fake_ip_store(std::filesystem::path path, PersistedSnapshot loaded,
                                            const asio::any_io_executor& executor,
                                            SnapshotStoreOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->path = std::move(path);
  shared->options = std::move(options);
  // The cursor is taken as loaded; whether it fits the range is for the pool to decide. No lock is
  // needed while nothing else can reach shared.
  shared->cursor = loaded.offset;
  shared->wrapped = loaded.cycle;

  // One address has one host: a file naming two (edited by hand, or written
  // by something else) keeps the first met and loses the other.
  std::unordered_map<IpAddr, std::string> by_ip;
  by_ip.reserve(loaded.entries.size());
  shared->by_host.reserve(loaded.entries.size());
  bool dropped = false;
  for (auto& [host, addr] : loaded.entries) {
    if (!by_ip.emplace(addr, host).second) {
      dropped = true;
      continue;
    }
    shared->by_host.emplace(host, addr);
  }

  auto store = std::make_shared<SnapshotFakeIpStore>(shared, std::move(by_ip));
  store->start(executor);
  // Rewrites the file without the dropped hosts. If the task is not waiting yet, the stored permit
  // still wakes it.
  if (dropped) shared->mark_dirty();
  return store;
}

}  // namespace vesk::dns
