/*
 * Keeps the chosen member of each group in a map and mirrors that map to a JSON file.
 * selector_store_set() calls record(), which changes the map at once, and then queues persist(),
 * which copies the map, writes the copy and clears the dirty mark if nothing changed meanwhile.
 * Where both locks are needed, persist_mutex_ is taken before map_mutex_.
 */
#include "proxy/group/selector_store.hpp"

#include <system_error>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/async/blocking_pool.hpp"
#include "common/atomic_file.hpp"
#include "common/json_error_text.hpp"
#include "common/log.hpp"
#include "common/read_file_bounded.hpp"

namespace vesk::proxy {
namespace {

namespace log = common::log;
using Json = nlohmann::json;

constexpr std::string_view kStoreTarget = "vesk_proxy::group::selector_store";
// A selection file is a few kilobytes; anything near this is not ours.
constexpr std::size_t kMaxSelectorStoreBytes = 16 * 1024 * 1024;
constexpr int kJsonIndent = 2;

// Guards g_global, which is set by the first open and not replaced by later ones.
std::mutex g_global_mutex;
SelectorStorePtr g_global;

std::expected<Selections, std::string> parse_selections(std::string_view text) {
  Json doc;
  try {
    doc = Json::parse(text);  // strict: trailing text other than white space fails
  } catch (const Json::exception& e) {
    return std::unexpected(common::json_error_text(e.what()));
  }
  if (!doc.is_object()) return std::unexpected(std::string("expected a JSON object, found ") + doc.type_name());
  Selections out;
  for (auto& [group, member] : doc.items()) {
    // One value of another type rejects the whole text: {"a":"x","b":1} gives an error, not a map
    // holding only "a".
    if (!member.is_string())
      return std::unexpected("value of \"" + group + "\" is not a string but " + member.type_name());
    out.insert_or_assign(group, member.get<std::string>());
  }
  return out;
}

std::string serialize(const Selections& selections) {
  // Starting from an object makes an empty map come out as {}; a default Json would be written as
  // null, which parse_selections() refuses.
  Json doc = Json::object();
  for (const auto& [group, member] : selections) doc[group] = member;
  // Bytes that are not valid UTF-8 become replacement characters; under the library's default
  // strict handler dump would throw.
  return doc.dump(kJsonIndent, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

}  // namespace

SelectorStore::SelectorStore(std::filesystem::path path, Selections selections)
    : path_(std::move(path)), selections_(std::move(selections)) {}

std::optional<std::string> SelectorStore::get(std::string_view group) const {
  std::lock_guard lock(map_mutex_);
  auto it = selections_.find(group);
  if (it == selections_.end()) return std::nullopt;
  return it->second;
}

Selections SelectorStore::snapshot() const {
  std::lock_guard lock(map_mutex_);
  return selections_;
}

bool SelectorStore::dirty() const {
  std::lock_guard lock(map_mutex_);
  return dirty_;
}

bool SelectorStore::record(std::string_view group, std::string_view member) {
  std::lock_guard lock(map_mutex_);
  auto it = selections_.find(group);
  // The same choice is skipped only while the store is clean. After a failed write dirty_ is still
  // set, so choosing the same member again returns true and leads to another write.
  if (it != selections_.end() && it->second == member && !dirty_) return false;
  if (it == selections_.end())
    selections_.emplace(std::string(group), std::string(member));
  else
    it->second = member;
  dirty_ = true;
  ++version_;
  return true;
}

bool SelectorStore::persist() {
  // Taken before the copy is made: a second writer waits here and copies only after the first has
  // finished, so an older map cannot replace a newer one in the file.
  std::lock_guard persist_lock(persist_mutex_);
  Selections copy;
  std::uint64_t version = 0;
  {
    // The map and its version are read under one lock so that they belong together; the comparison
    // after the write relies on that.
    std::lock_guard lock(map_mutex_);
    copy = selections_;
    version = version_;
  }
  std::string error;
  std::error_code ec;
  // A bare file name has an empty parent and needs no folder. create_directories clears ec when it
  // succeeds, so a not-found error left by is_directory does not count as a failure.
  if (const auto parent = path_.parent_path(); !parent.empty() && !std::filesystem::is_directory(parent, ec))
    std::filesystem::create_directories(parent, ec);
  if (ec) {
    error = fmt::format("create {}: {}", path_.parent_path().string(), ec.message());
  } else if (auto written = common::write_file_atomic(path_, serialize(copy)); !written) {
    error = written.error().message();
  }
  std::lock_guard lock(map_mutex_);
  if (!error.empty()) {
    // persist() may also be called on a clean store; marking it dirty on failure makes the next
    // record() ask for a write even if the choice is unchanged.
    dirty_ = true;
    VESK_LOG_FIELDS(log::Level::Warn, kStoreTarget, "selector store: persist failed", {"path", path_.string()},
                    {"error", error});
    return false;
  }
  // If version 4 was copied and record() moved it to 5 during the write, the two differ and dirty_
  // stays set until a persist() that copied version 5 succeeds.
  if (version_ == version) dirty_ = false;
  return true;
}

SelectorStorePtr open_selector_store(std::filesystem::path path) {
  common::remove_stale_temp_siblings(path);
  Selections selections;
  auto bytes = common::read_file_bounded(path, kMaxSelectorStoreBytes);
  if (!bytes) {
    if (bytes.error().kind() != common::IoErrorKind::NotFound)
      VESK_LOG_FIELDS(log::Level::Warn, kStoreTarget, "selector store: read failed, starting empty",
                      {"path", path.string()}, {"error", bytes.error().message()});
  } else {
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (auto parsed = parse_selections(text))
      selections = std::move(*parsed);
    else
      VESK_LOG_FIELDS(log::Level::Warn, kStoreTarget, "selector store: malformed JSON, starting empty",
                      {"path", path.string()}, {"error", parsed.error()});
  }
  // path is moved from here, so the sweep, the read and the warnings that use it have to come
  // first.
  auto store = std::make_shared<SelectorStore>(std::move(path), std::move(selections));
  std::lock_guard lock(g_global_mutex);
  if (!g_global) g_global = store;
  return store;
}

SelectorStorePtr global_selector_store() {
  std::lock_guard lock(g_global_mutex);
  return g_global;
}

std::optional<std::string> selector_store_get(const SelectorStore& store, std::string_view group) {
  return store.get(group);
}

common::oneshot::Receiver<bool> selector_store_set(const SelectorStorePtr& store,
                                                   const boost::asio::any_io_executor& executor,
                                                   std::string_view group, std::string_view member) {
  auto [done, result] = common::oneshot::channel<bool>();
  if (!store->record(group, member)) {
    (void)done.send(true);
    // result is a structured binding, which a plain return would not move implicitly, hence the
    // explicit std::move.
    return std::move(result);
  }
  // The pool is a service of the executor's context, created on first use. The task holds its own
  // shared pointer to the store, so the store outlives the write even if the caller drops it.
  auto& pool = boost::asio::use_service<common::detail::BlockingPool>(boost::asio::query(executor, boost::asio::execution::context));
  // The pending write counts as work of the caller's context, so that the
  // context does not run dry while a task waits for the result.
  pool.submit([store, done = std::move(done), work = boost::asio::make_work_guard(executor)]() mutable {
    (void)done.send(store->persist());
    // The guard is released only after the result has been sent, so the context still has work at
    // the moment of sending.
    work.reset();
  });
  return std::move(result);
}

}  // namespace vesk::proxy
