/*
 * Carries an event from the free functions enabled and emit through the current pipeline to a text
 * sink, a broadcast channel or both. The filter sits in a FilterSlot that the pipeline owns and
 * reload handles only observe, so it can be swapped while other threads log. Two process-wide
 * atomic pointers, one for the installed pipeline and one for the level control, are each set at
 * most once and never cleared, which lets readers use them without a lock.
 */
#include "common/log/pipeline.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <unistd.h>

#include <fmt/format.h>

#include "common/log/escape.hpp"
#include "common/log/line.hpp"

namespace vesk::common::log {

// The filter behind its reload handle. Events read it under the shared lock;
// a reload swaps it under the exclusive lock. `max_level` lets an event below
// every directive be rejected without taking the lock.
class FilterSlot {
 public:
  explicit FilterSlot(LogFilter f) { set(std::move(f)); }

  void set(LogFilter f) {
    std::unique_lock lock(mutex_);
    max_level_.store(static_cast<std::uint8_t>(f.max_level()), std::memory_order_relaxed);
    filter_ = std::move(f);
  }

  bool enabled(Level level, std::string_view target) const noexcept {
    // Relies on Level being numbered like LevelFilter: with Warn (3) as the most verbose
    // threshold, an info event (2) is rejected here. Off (5) lies above every level, so an empty
    // filter rejects everything.
    if (static_cast<std::uint8_t>(level) < max_level_.load(std::memory_order_relaxed))
      return false;
    std::shared_lock lock(mutex_);
    return filter_.enabled(level, target);
  }

 private:
  mutable std::shared_mutex mutex_;
  LogFilter filter_;
  std::atomic<std::uint8_t> max_level_{static_cast<std::uint8_t>(LevelFilter::Off)};
};

std::expected<void, std::string> LogFilterHandle::reload(LogFilter filter) const {
  // The locked pointer keeps the slot alive until the swap is done, even if the pipeline is
  // destroyed meanwhile.
  auto slot = slot_.lock();
  if (!slot) return std::unexpected(std::string("subscriber no longer exists"));
  slot->set(std::move(filter));
  return {};
}

LogPipeline::LogPipeline(LogPipelineOptions options)
    : filter_(std::make_shared<FilterSlot>(std::move(options.filter))),
      sink_(std::move(options.sink)),
      colour_(options.colour),
      broadcast_(std::move(options.broadcast)),
      clock_(std::move(options.clock)) {}

LogPipeline::~LogPipeline() = default;

bool LogPipeline::enabled(Level level, std::string_view target) const noexcept {
  // A subscribed receiver enables every event whatever the filter says, because emit publishes to
  // it without asking the filter.
  if (filter_->enabled(level, target)) return true;
  return broadcast_ && broadcast_->receiver_count() > 0;
}

void LogPipeline::emit(Level level, std::string_view target, std::string_view message,
                       std::initializer_list<Field> fields) {
  const bool to_text = sink_ && filter_->enabled(level, target);
  // The idle broadcast layer costs this one receiver-count test.
  const bool to_broadcast = broadcast_ && broadcast_->receiver_count() > 0;
  if (!to_text && !to_broadcast) return;
  // Read once, after the early return, so that rejected events cost no clock call and the text
  // line and the record carry the same time.
  const auto now = clock_();
  if (to_text) sink_->write(format_log_line(now, level, target, message, fields, colour_));
  if (to_broadcast)
    (void)broadcast_->send(LogRecord{std::string(message), now, to_log_level(level)});
}

LogBroadcast make_log_broadcast(std::size_t capacity) {
  // The receiver created with the channel is destroyed on return; only the sender leaves.
  auto [sender, first_receiver] = broadcast::channel<LogRecord>(capacity);
  return std::move(sender);
}

LogFilterHandle LogPipeline::filter_handle() const { return LogFilterHandle(filter_); }

namespace {

std::atomic<LogPipeline*> g_installed{nullptr};

}  // namespace

std::expected<void, std::unique_ptr<LogPipeline>> install_log_pipeline(
    std::unique_ptr<LogPipeline> pipeline) {
  LogPipeline* expected = nullptr;
  // Only the first caller finds null and wins. The release half of the ordering publishes the
  // finished pipeline to the acquire load in current_pipeline. Ownership is given up only after
  // success, so a losing caller gets its pipeline back intact.
  if (!g_installed.compare_exchange_strong(expected, pipeline.get(), std::memory_order_acq_rel))
    return std::unexpected(std::move(pipeline));
  // Lives for the rest of the process: events may be emitted until exit.
  (void)pipeline.release();
  return {};
}

// The front end (common/log.hpp).
namespace {

LogPipeline& current_pipeline() noexcept {
  // The fallback is built on the first call made before installation, and later calls switch to
  // the installed pipeline by themselves. kDefaultLogFilter must stay a valid filter text, since
  // its parse result is dereferenced directly.
  if (auto* p = g_installed.load(std::memory_order_acquire)) return *p;
  // Until a pipeline is installed: the default filter, to standard error.
  static LogPipeline fallback(LogPipelineOptions{
      .filter = *LogFilter::parse(kDefaultLogFilter),
      .sink = make_fd_sink(STDERR_FILENO),
      .colour = false,
      .broadcast = std::nullopt,
      .clock = system_log_clock(),
  });
  return fallback;
}

}  // namespace

bool enabled(Level level, std::string_view target) noexcept {
  return current_pipeline().enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  current_pipeline().emit(level, target, message, fields);
}

std::expected<void, std::string> reload_log_level(const LogFilterHandle& handle,
                                                  std::string_view level) {
  const std::string directive = map_log_level(level);
  LogFilter filter =
      LogFilter::parse_lenient(directive, [](std::string_view part, std::string_view reason) {
        // Written straight to the descriptor rather than through emit, so the notice appears
        // whatever filter is in force.
        const auto msg = fmt::format("ignoring `{}`: {}\n", escape_for_log(part), reason);
        (void)::write(STDERR_FILENO, msg.data(), msg.size());
      });
  return handle.reload(std::move(filter));
}

namespace {

std::mutex g_control_mutex;
std::atomic<const LogLevelControl*> g_control{nullptr};

}  // namespace

bool set_log_level_control(LogLevelControl control) {
  std::lock_guard lock(g_control_mutex);
  // The mutex orders competing setters, so a relaxed load is enough here. Readers take no lock and
  // depend on the release store below to see a complete callable.
  if (g_control.load(std::memory_order_relaxed) != nullptr) return false;
  // Filled once, read for the rest of the process.
  g_control.store(new LogLevelControl(std::move(control)), std::memory_order_release);
  return true;
}

const LogLevelControl* log_level_control() noexcept {
  return g_control.load(std::memory_order_acquire);
}

}  // namespace vesk::common::log
