// SelectorStore: the member chosen in each selectable group, kept across
// restarts in "selector-cache.json" in the home directory.
//
// The map lives in memory behind its own mutex; every change is mirrored to
// the file by a write on the blocking pool, under a separate persist lock so
// that writes run one after another and each writes a complete copy of the
// newest map. The map mutex is never held across file work. Problems with
// the file never reach callers: they are logged (target
// vesk_proxy::group::selector_store) and the choice stays in memory; a failed
// write leaves the store dirty, so the next selection writes again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "common/async/oneshot.hpp"

namespace vesk::proxy {

inline constexpr std::string_view kSelectorStoreFileName = "selector-cache.json";

// Group name -> selected member name.
using Selections = std::map<std::string, std::string, std::less<>>;

class SelectorStore {
 public:
  SelectorStore(std::filesystem::path path, Selections selections);
  SelectorStore(const SelectorStore&) = delete;
  SelectorStore& operator=(const SelectorStore&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

  // get: a copy of the member stored for `group`, taken under the map mutex.
  std::optional<std::string> get(std::string_view group) const;
  // snapshot: a copy of the whole map.
  Selections snapshot() const;
  // dirty: a change is not on disk yet.
  bool dirty() const;

  // record stores the choice at once. False when the map already holds it
  // and the store is clean: nothing needs writing.
  bool record(std::string_view group, std::string_view member);

  // persist writes the newest map to the file (blocking): takes the persist
  // lock, copies the map, creates the folder when missing, writes through a
  // temporary sibling and a rename. True on success.
  bool persist();

 private:
  const std::filesystem::path path_;
  mutable std::mutex map_mutex_;
  Selections selections_;
  bool dirty_ = false;
  // Bumped by every change, so that a write of an older copy does not mark a
  // newer change clean.
  std::uint64_t version_ = 0;
  std::mutex persist_mutex_;
};

using SelectorStorePtr = std::shared_ptr<SelectorStore>;

// open_selector_store reads the store at `path` (blocking: run it on the
// blocking pool). It never fails: stale temporaries are swept, a missing
// file gives an empty store silently, an unreadable or malformed one (not a
// JSON object of strings, trailing text included) an empty store and a
// warning with the fields path and error. A repeated group name keeps its
// later value. The first store opened in the process becomes the
// process-wide one.
SelectorStorePtr open_selector_store(std::filesystem::path path);

// global_selector_store: the first store opened in this process, or null.
SelectorStorePtr global_selector_store();

// selector_store_get: the member stored for `group`, if any.
std::optional<std::string> selector_store_get(const SelectorStore& store, std::string_view group);

// selector_store_set records the choice at once and, unless the store
// already held it and was clean, queues the file write on the blocking pool
// of `executor`'s context. The receiver yields whether the file is up to
// date once that write has ended (true at once when nothing needed writing);
// awaiting it is optional, the write runs either way.
common::oneshot::Receiver<bool> selector_store_set(const SelectorStorePtr& store,
                                                   const boost::asio::any_io_executor& executor,
                                                   std::string_view group, std::string_view member);

}  // namespace vesk::proxy
