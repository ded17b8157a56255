/*
 * Installs process-wide logging, then blocks on one coroutine, the configuration test or the main
 * future, and tears down in reverse: the runtime first, the log writer last. Once logging stands,
 * a failed runtime build, an error result and a caught exception all land in one result instead of
 * returning early, so the closing error line and the writer's shutdown still follow. In service
 * mode log lines pass through a queue to a daily file; otherwise they go to standard output. The
 * same broadcast serves the pipeline and the main future.
 */
#include "app/run.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <unistd.h>
#include <utility>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async/blocking.hpp"
#include "common/async/runtime.hpp"
#include "common/config_dir.hpp"
#include "common/log.hpp"
#include "common/log/daily_file.hpp"
#include "common/log/line.hpp"
#include "common/log/nonblocking.hpp"
#include "common/log/pipeline.hpp"
#include "config/test_mode.hpp"

namespace vesk::app {
namespace {

namespace asio = boost::asio;
namespace log = common::log;
using common::ContextError;
using Result = std::expected<void, ContextError>;

constexpr const char* kTarget = "vesk";

// The text output in service mode: lines go to the writer thread's queue.
// The writer is shut down when run ends; later lines are dropped.
class QueueSink final : public log::LogSink {
 public:
  explicit QueueSink(std::shared_ptr<log::NonBlockingWriter> writer) : writer_(std::move(writer)) {}
  void write(std::string line) override { writer_->write(std::move(line)); }

 private:
  // Shared with Logging, because the sink moves into the installed pipeline while run still needs
  // the writer to shut it down.
  std::shared_ptr<log::NonBlockingWriter> writer_;
};

// Writes straight to the descriptor, so the message depends on neither the log pipeline nor stdio
// buffers, which abort does not flush.
[[noreturn]] void die_second_pipeline() {
  const char msg[] = "a log subscriber is already installed in this process\n";
  (void)::write(STDERR_FILENO, msg, sizeof msg - 1);
  std::abort();
}

struct Logging {
  log::LogFilterHandle filter;
  std::shared_ptr<log::NonBlockingWriter> writer;  // service mode only
};

// Step 1: the log pipeline.
std::expected<Logging, ContextError> install_logging(
    const std::optional<std::filesystem::path>& service_log_dir,
    log::LogBroadcast broadcast) {
  log::LogPipelineOptions options{
      .filter = log::init_log_filter(),
      .sink = nullptr,
      .colour = false,
      .broadcast = std::move(broadcast),
      .clock = log::system_log_clock(),
  };
  // Stays null when logging to standard output; run tests for that before shutting the writer
  // down.
  std::shared_ptr<log::NonBlockingWriter> writer;
  if (service_log_dir) {
    const auto& dir = *service_log_dir;
    // The directory must exist before the file is opened in it. Both failures return before a
    // pipeline is installed, so the caller has to report them.
    if (auto made = log::create_log_directory(dir); !made)
      return std::unexpected(ContextError(fmt::format(
          "failed to create service log directory {}: {}", dir.string(), made.error().message())));
    auto file = log::DailyFileWriter::open(dir);
    if (!file)
      return std::unexpected(ContextError(fmt::format(
          "failed to initialize service log in {}: {}", dir.string(), file.error().message())));
    writer = std::make_shared<log::NonBlockingWriter>(std::move(*file));
    options.sink = std::make_unique<QueueSink>(writer);
  } else {
    options.sink = log::make_fd_sink(STDOUT_FILENO);
    // Only standard output consults the environment; the daily file keeps the false set above.
    options.colour = log::colour_from_env();
  }
  auto pipeline = std::make_unique<log::LogPipeline>(std::move(options));
  // The filter handle has to be taken here, since the next line gives the pipeline away.
  Logging logging{pipeline->filter_handle(), std::move(writer)};
  if (!log::install_log_pipeline(std::move(pipeline))) die_second_pipeline();
  return logging;
}

}  // namespace

std::filesystem::path resolve_config_path(const Args& args) {
  // With directory /etc/vesk, config.yaml becomes /etc/vesk/config.yaml, while /tmp/a.yaml is
  // absolute and stays as it is.
  if (args.directory && args.config.is_relative()) return *args.directory / args.config;
  return args.config;
}

std::expected<void, ContextError> run(Args args,
                                      std::optional<std::filesystem::path> service_log_dir,
                                      std::optional<StartupHook> startup_hook, std::optional<StartPath> start) {
  // 1. The log pipeline.
  auto broadcast = log::make_log_broadcast(log::kLogBroadcastCapacity);
  // Passes a copy of the broadcast; the original is kept for the main future's log_sender.
  auto logging = install_logging(service_log_dir, broadcast);
  if (!logging) return std::unexpected(std::move(logging.error()));

  // 2. The run-time level setter (first fill wins).
  (void)log::set_log_level_control([handle = logging->filter](std::string_view level) {
    return log::reload_log_level(handle, level);
  });

  // 3.
  VESK_INFO(kTarget, "vesk starting...");

  // 4. Configuration path and home override.
  const std::filesystem::path config_path = resolve_config_path(args);
  if (args.directory) (void)common::set_config_dir_override(*args.directory);

  // 5.
  if (args.test) config::set_config_test_mode();

  // 6. One worker per logical processor, a blocking pool of up to 512 threads.
  Result result;
  // A failed build is stored, not returned, so steps 9 and 10 still run.
  if (auto runtime = common::Runtime::build(); !runtime) {
    result = std::unexpected(ContextError(runtime.error().message()));
  } else {
    // 7. In test mode the start-up hook is dropped unused.
    const StartPath path = start ? std::move(*start) : default_start_path();
    // Catching here lets the shutdown below run after an exception too.
    try {
      if (args.test) {
        result = (*runtime)->block_on(path.config_test(config_path, std::move(args.config_string)));
      } else {
        MainInputs in{
            .config_path = config_path,
            .config_string = std::move(args.config_string),
            .ext_ui = std::move(args.ext_ui),
            .ext_ctl = std::move(args.ext_ctl),
            .secret = std::move(args.secret),
            .log_sender = broadcast,
            .startup_hook = std::move(startup_hook),
        };
        result = (*runtime)->block_on(path.main_future(std::move(in)));
      }
    } catch (const std::exception& e) {
      // An exception that escaped the future, or its cancellation.
      result = std::unexpected(ContextError(e.what()));
    }
    // 8. Cancel what is still pending and join the runtime's threads.
    (*runtime)->shutdown();
  }

  // 9.
  if (!result)
    VESK_LOG_FIELDS(log::Level::Error, kTarget, "vesk stopped with an error",
                    {"error", result.error().message()});

  // 10.
  if (logging->writer) logging->writer->shutdown();
  // Returned after the writer's shutdown, so the error line above was queued while the writer
  // still accepted lines.
  return result;
}

}  // namespace vesk::app
