// LogPipeline: the subscriber behind the logging front end (common/log.hpp).
// It joins the reloadable filter, the text output and the broadcast layer:
//  - the filter decides which events reach the text output;
//  - the text output writes one line per passing event to its sink;
//  - the broadcast layer sees every event of every level and target and, only
//    while a receiver is subscribed, publishes it as a LogRecord.
// One pipeline is installed per process and lives until the process ends.
#pragma once

#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "common/log/broadcast.hpp"
#include "common/log/filter.hpp"
#include "common/log/sink.hpp"

namespace vesk::common::log {

class FilterSlot;

// LogFilterHandle: the reload handle of a pipeline's filter. It does not keep
// the pipeline alive.
class LogFilterHandle {
 public:
  // reload replaces the filter; the next event on every thread sees it. Fails
  // with "subscriber no longer exists" when the pipeline is gone.
  std::expected<void, std::string> reload(LogFilter filter) const;

 private:
  friend class LogPipeline;
  explicit LogFilterHandle(std::weak_ptr<FilterSlot> slot) : slot_(std::move(slot)) {}
  std::weak_ptr<FilterSlot> slot_;
};

struct LogPipelineOptions {
  LogFilter filter;
  LogSinkPtr sink;
  bool colour = false;
  std::optional<LogBroadcast> broadcast;  // none: no broadcast layer
  LogClock clock = system_log_clock();
};

class LogPipeline {
 public:
  explicit LogPipeline(LogPipelineOptions options);
  ~LogPipeline();
  LogPipeline(const LogPipeline&) = delete;
  LogPipeline& operator=(const LogPipeline&) = delete;

  bool enabled(Level level, std::string_view target) const noexcept;
  void emit(Level level, std::string_view target, std::string_view message,
            std::initializer_list<Field> fields);

  LogFilterHandle filter_handle() const;

 private:
  std::shared_ptr<FilterSlot> filter_;
  LogSinkPtr sink_;
  bool colour_;
  std::optional<LogBroadcast> broadcast_;
  LogClock clock_;
};

// install_log_pipeline makes `pipeline` the process-wide subscriber that
// enabled() and emit() use. Fails when one is already installed; the
// pipeline then stays with the caller.
std::expected<void, std::unique_ptr<LogPipeline>> install_log_pipeline(
    std::unique_ptr<LogPipeline> pipeline);

// reload_log_level installs the filter that map_log_level gives for `level`,
// parsed leniently: a bad part is skipped with "ignoring `{}`: {}" on standard
// error, and the rest (possibly nothing) becomes the filter.
std::expected<void, std::string> reload_log_level(const LogFilterHandle& handle,
                                                  std::string_view level);

// LogLevelControl: the process-wide callable through which the control API
// changes the log level at run time. It takes a level text.
using LogLevelControl = std::function<std::expected<void, std::string>(std::string_view level)>;

// set_log_level_control fills the slot once. When it is already filled the
// new callable is dropped, the first stays, and the result is false.
bool set_log_level_control(LogLevelControl control);

// log_level_control: the callable in the slot, or null while it is empty.
const LogLevelControl* log_level_control() noexcept;

}  // namespace vesk::common::log
