// The snapshot fake-IP store: plain hash maps mirrored to a JSON file by a
// background task about a second after each change, and once more when the
// store is dropped.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "dns/fake_ip_snapshot.hpp"
#include "dns/fake_ip_store.hpp"

namespace vesk::dns {

// Changes within this delay after the first are folded into one write.
inline constexpr std::chrono::milliseconds kPersistDelay{1000};
// A failing write is retried after kPersistDelay, doubling up to this.
inline constexpr std::chrono::milliseconds kPersistRetryMax{60'000};

// What one round of the persist task did.
enum class PersistOutcome { Clean, Written, Failed };

struct SnapshotStoreOptions {
  // sleep waits the debounce or retry delay; empty: a steady timer.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  // on_round, when set, is called on the task's strand after each round
  // that followed a sleep (for observation in tests).
  std::function<void(PersistOutcome)> on_round;
};

// new_persistent_fake_ip_store fills the store from `loaded`, rebuilds the
// address-to-host map (a second host of one address is dropped) and starts
// the persist task on `executor`, whose context's blocking pool does the file
// work. The task lives until the store is dropped; the drop writes pending
// changes before it returns (waiting for a write in progress), then cancels
// the task.
//
// The persist task: wait for a change, sleep kPersistDelay, and if the store
// is dirty write the copied state on the blocking pool under the write lock.
// A failed write leaves the store dirty and is retried after kPersistDelay,
// doubling while it keeps failing, up to kPersistRetryMax.
FakeIpStorePtr new_persistent_fake_ip_store(std::filesystem::path path, PersistedSnapshot loaded,
                                            const boost::asio::any_io_executor& executor,
                                            SnapshotStoreOptions options = {});

}  // namespace vesk::dns
