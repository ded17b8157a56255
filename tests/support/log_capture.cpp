/*
 * Routes the process's log lines to one sink that either stores them for the active capture or
 * writes them to standard error. The state lives in a single static object behind a mutex, since
 * the pipeline outlasts each capture.
 */
#include "support/log_capture.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <unistd.h>

#include "common/log/pipeline.hpp"

namespace vesk::test {
namespace {

namespace log = common::log;

struct Shared {
  std::mutex mutex;
  bool active = false;
  std::vector<std::string> lines;
  std::optional<log::LogFilterHandle> handle;
};

Shared& shared() {
  static Shared s;
  return s;
}

class ForwardingSink final : public log::LogSink {
 public:
  void write(std::string line) override {
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    if (s.active) {
      s.lines.push_back(std::move(line));
      return;
    }
    (void)::write(STDERR_FILENO, line.data(), line.size());
  }
};

void ensure_installed() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto pipeline = std::make_unique<log::LogPipeline>(log::LogPipelineOptions{
        .filter = *log::LogFilter::parse("info"),
        .sink = std::make_unique<ForwardingSink>(),
        .colour = false,
        .broadcast = std::nullopt,
        .clock = log::system_log_clock(),
    });
    // Taken before the pipeline is moved away, since captures need the handle to change the filter
    // later.
    shared().handle = pipeline->filter_handle();
    if (!log::install_log_pipeline(std::move(pipeline))) {
      // Something else installed a pipeline first: captures cannot work.
      std::abort();
    }
  });
}

}  // namespace

LogCapture::LogCapture(std::string_view filter) {
  ensure_installed();
  auto& s = shared();
  {
    // Collecting starts before the filter changes, so lines it newly admits go to the capture; the
    // destructor reverses the order to keep them off standard error.
    std::lock_guard lock(s.mutex);
    s.active = true;
    s.lines.clear();
  }
  (void)s.handle->reload(*log::LogFilter::parse(filter));
}

LogCapture::~LogCapture() {
  auto& s = shared();
  (void)s.handle->reload(*log::LogFilter::parse("info"));
  std::lock_guard lock(s.mutex);
  s.active = false;
}

std::vector<std::string> LogCapture::lines() const {
  auto& s = shared();
  std::lock_guard lock(s.mutex);
  return s.lines;
}

bool LogCapture::contains(std::string_view text) const {
  for (const auto& l : lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

std::vector<std::string> LogCapture::events() const {
  std::vector<std::string> out;
  for (std::string line : lines()) {
    // Drops the text before the first space, then the padding: "12:00:00  INFO net: up\n" becomes
    // "INFO net: up". A line without a space would make substr throw.
    line = line.substr(line.find(' '));
    line.erase(0, line.find_first_not_of(' '));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    out.push_back(line);
  }
  return out;
}

}  // namespace vesk::test
