// The run loop over a configuration text, as the executable runs it, with
// the real control API, inside the test process.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "api/serve_api.hpp"
#include "app/run_loop.hpp"
#include "common/async/event.hpp"
#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "common/log/broadcast.hpp"
#include "config/raw_config_reader.hpp"
#include "config/runtime_config.hpp"

namespace vesk::test {

// RunningLoop: a runtime of its own and the run loop spawned on it. stop(),
// or the destructor, ends the loop, then the runtime.
class RunningLoop {
 public:
  RunningLoop() = default;
  RunningLoop(const RunningLoop&) = delete;
  RunningLoop& operator=(const RunningLoop&) = delete;
  ~RunningLoop() { stop(); }

  // start: `yaml` built against `home` and run, returning once the control
  // API has been handed its records. `config_path` is the run's
  // configuration file; none runs it as --config-string does.
  ::testing::AssertionResult start(const std::string& yaml, const std::filesystem::path& home,
                                   std::optional<std::filesystem::path> config_path = std::nullopt) {
    namespace asio = boost::asio;
    stop();
    runtime_ = *common::Runtime::build({.worker_threads = 2});
    stop_ = std::make_shared<common::Event>();
    auto raw = config::parse_raw_config(yaml);
    if (!raw) return ::testing::AssertionFailure() << "parse: " << raw.error().message;
    auto built = runtime_->block_on(config::build_runtime_config(std::move(*raw), home));
    if (!built) return ::testing::AssertionFailure() << "build: " << built.error().message;

    auto handed = std::make_shared<Handed>();
    auto services = app::default_run_loop_services();
    services.serve_api = [handed](asio::ip::tcp::acceptor acceptor, api::ControlApiInputs in) {
      if (!handed->once.exchange(true)) handed->records.set_value(in.records);
      return api::serve_api(std::move(acceptor), std::move(in));
    };
    services.wait_for_stop = [stop = stop_](std::optional<app::ServiceStopReceiver>)
        -> asio::awaitable<app::StartResult> {
      co_await stop->wait();
      co_return app::StartResult{};
    };
    app::RunLoopInputs inputs{.config_path = std::move(config_path), .home_dir = home,
                              .log_sender = common::log::make_log_broadcast()};
    auto records = handed->records.get_future();
    loop_ = runtime_->spawn(app::run_loop(std::move(*built), std::move(inputs), std::move(services)));
    if (records.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      return ::testing::AssertionFailure() << "the run loop served no control API";
    records_ = records.get();
    return ::testing::AssertionSuccess();
  }

  void stop() {
    if (!runtime_) return;
    stop_->set();
    (void)loop_.join_blocking();
    // The handle and the records (their groups) hold strands of the
    // runtime: they go first.
    loop_ = {};
    records_ = config::RunRecords{};
    runtime_->shutdown();
    runtime_.reset();
  }

  common::Runtime& runtime() { return *runtime_; }
  const config::RunRecords& records() const { return records_; }

 private:
  struct Handed {
    std::atomic<bool> once{false};
    std::promise<config::RunRecords> records;
  };

  std::unique_ptr<common::Runtime> runtime_;
  std::shared_ptr<common::Event> stop_;
  common::TaskHandle<app::StartResult> loop_;
  config::RunRecords records_;
};

}  // namespace vesk::test
