// Reconfiguration of a running system: PUT /configs (the full reload, cold)
// and one rule edit (warm) on a generated configuration of 10,000 rules,
// beside the start-up build of the same configuration (parse and
// config::build_runtime_config), in one run; and the p99 time of a request
// through the mixed port to nginx while reloads and edits run, beside the
// p99 of the same requests in quiet pauses between them. Pauses and reloads
// alternate so that both figures see the same background load of a shared
// machine. The run loop is started as the executable starts it, in a
// network namespace with only loopback up (run as root). Prints medians,
// ratios and the load average.
#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "api/api_error.hpp"
#include "api/config_edit.hpp"
#include "api/reload.hpp"
#include "api/runtime_edit.hpp"
#include "app/run_loop.hpp"
#include "common/async/event.hpp"
#include "common/async/runtime.hpp"
#include "common/bytes/base64.hpp"
#include "common/log/broadcast.hpp"
#include "common/log/filter.hpp"
#include "common/log/pipeline.hpp"
#include "common/log/sink.hpp"
#include "config/raw_config_reader.hpp"
#include "config/runtime_config.hpp"
#include "figures.hpp"
#include "support/netns.hpp"
#include "support/nginx.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vesk;

constexpr std::size_t kRules = 10'000;
// Start-up builds measured, and timed rounds of one PUT /configs and one
// rule edit, back to back.
constexpr int kRounds = 5;
// Then rounds each followed by a quiet pause as long as the round: enough
// requests on both sides for a p99 that is not just the third slowest one.
constexpr int kPausedRounds = 20;
constexpr std::uint16_t kSitePort = 18207;
constexpr std::uint16_t kMixedPort = 17891;
constexpr std::uint16_t kApiPort = 19091;
// The quiet pause before the first round.
constexpr std::chrono::milliseconds kFirstPause{100};

// A block list sent to REJECT, a few proxies and groups, and a final MATCH.
// `tag` names the first rule, so that two texts differ by one rule.
std::string config_text(std::string_view tag) {
  std::string out = fmt::format("mixed-port: {}\nexternal-controller: 127.0.0.1:{}\nmode: rule\nlog-level: warning\n",
                                kMixedPort, kApiPort);
  out += "proxies:\n";
  for (int i = 0; i < 20; ++i) out += fmt::format("  - {{name: p{}, type: http, server: 127.0.0.1, port: {}}}\n", i, 30000 + i);
  out += "proxy-groups:\n  - {name: g, type: select, proxies: [p0, p1, p2, p3]}\nrules:\n";
  out += fmt::format("  - DOMAIN,{}.test,REJECT\n", tag);
  for (std::size_t i = 0; i + 2 < kRules; ++i)
    out += fmt::format("  - DOMAIN-SUFFIX,ads{}.block{}.test,{}\n", i, i % 97, i % 3 ? "REJECT" : "g");
  out += "  - MATCH,DIRECT\n";
  return out;
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One plain HTTP request through the mixed port as a proxy; the time to
// the end of the answer, or nothing when the connection failed.
std::optional<double> proxied_request() {
  const auto t0 = Clock::now();
  const int fd = test::connect_loopback(kMixedPort);
  if (fd < 0) return std::nullopt;
  const std::string request =
      fmt::format("GET http://127.0.0.1:{0}/ HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nConnection: close\r\n\r\n", kSitePort);
  bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::string answer;
  char buf[4096];
  while (ok) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) ok = false;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok || !answer.starts_with("HTTP/1.1 200")) return std::nullopt;
  return ms_since(t0);
}

struct Running {
  std::unique_ptr<common::Runtime> runtime;
  std::shared_ptr<common::Event> stop = std::make_shared<common::Event>();
  std::shared_ptr<api::ApiState> state;
  common::TaskHandle<app::StartResult> loop;
};

}  // namespace

int main() {
  // The configuration's log level, as the executable applies it at start:
  // the per-connection routing line stays off.
  common::log::LogPipelineOptions log_options;
  log_options.filter = *common::log::LogFilter::parse("warn");
  log_options.sink = common::log::make_fd_sink(STDERR_FILENO);
  (void)common::log::install_log_pipeline(std::make_unique<common::log::LogPipeline>(std::move(log_options)));

  test::ThreadNetns netns;
  if (test::run_command({"ip", "link", "set", "lo", "up"}) != 0) return 1;
  test::TempDir home("vesk-bench-reload");
  test::write_nginx_conf(home.path(), fmt::format("server {{ listen 127.0.0.1:{}; location / {{ return 200 \"ok\"; }} }}",
                                                  kSitePort));
  test::ChildProcess nginx(test::nginx_argv(home.path()));
  if (!test::wait_for_tcp_port(kSitePort)) return 1;

  const std::string rule_doc = config_text("first");
  const std::string other_doc = config_text("second");
  Running run;
  run.runtime = *common::Runtime::build({});

  // The start-up build of the same configuration, measured first.
  std::vector<double> build_ms;
  std::optional<config::RuntimeConfig> started;
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = Clock::now();
    auto raw = config::parse_raw_config(rule_doc);
    auto built = run.runtime->block_on(config::build_runtime_config(std::move(*raw), home.path()));
    build_ms.push_back(ms_since(t0));
    if (!built) {
      fmt::print(stderr, "build failed: {}\n", built.error().message);
      return 1;
    }
    started = std::move(*built);
  }

  std::promise<config::RunRecords> records;
  auto services = app::default_run_loop_services();
  services.serve_api = [&records](asio::ip::tcp::acceptor acceptor, api::ControlApiInputs in) {
    records.set_value(in.records);
    return api::serve_api(std::move(acceptor), std::move(in));
  };
  services.wait_for_stop = [stop = run.stop](std::optional<app::ServiceStopReceiver>) -> asio::awaitable<app::StartResult> {
    co_await stop->wait();
    co_return app::StartResult{};
  };
  app::RunLoopInputs inputs{.config_path = std::nullopt, .home_dir = home.path(),
                            .log_sender = common::log::make_log_broadcast()};
  run.loop = run.runtime->spawn(app::run_loop(std::move(*started), std::move(inputs), std::move(services)));
  const config::RunRecords rec = records.get_future().get();
  if (!test::wait_for_tcp_port(kMixedPort)) return 1;
  run.state = api::make_api_state(rec, common::log::make_log_broadcast());
  run.state->home_dir = home.path();

  // Requests without a break from the first quiet pause to the end of the
  // last round. One that overlaps a reload or edit in any part counts as a
  // request during reloads; a quiet one lies wholly inside a pause.
  std::atomic<bool> reloading{false};
  std::atomic<unsigned> changes{0};
  std::atomic<bool> client_done{false};
  std::vector<double> quiet;
  std::vector<double> busy;
  std::size_t busy_failed = 0;
  std::size_t quiet_failed = 0;
  std::thread client([&] {
    while (!client_done.load()) {
      const unsigned before = changes.load();
      const bool reloading_before = reloading.load();
      const auto t = proxied_request();
      const bool during = reloading_before || changes.load() != before;
      if (t)
        (during ? busy : quiet).push_back(*t);
      else
        ++(during ? busy_failed : quiet_failed);
    }
  });
  auto stop_client = [&] {
    client_done = true;
    client.join();
  };
  std::this_thread::sleep_for(kFirstPause);

  std::vector<double> reload_ms;
  std::vector<double> edit_ms;
  for (int i = 0; i < kRounds + kPausedRounds; ++i) {
    const bool timed = i < kRounds;
    const auto round_start = Clock::now();
    reloading = true;
    ++changes;
    // PUT /configs, alternating the first rule so that every round is a change.
    api::PutConfigsBody body{std::nullopt, common::base64_encode(i % 2 ? rule_doc : other_doc)};
    auto t0 = Clock::now();
    const auto put = run.runtime->block_on(
        api::reload_config(*run.state, api::ReloadQuery{}, std::move(body), config::default_runtime_build_services()));
    if (timed) reload_ms.push_back(ms_since(t0));
    if (put.status != 204) {
      fmt::print(stderr, "reload failed: {} {}\n", put.status, put.body);
      stop_client();
      return 1;
    }

    // One rule edit as the edit routes make it: copy, change, apply.
    auto edit = [state = run.state, i]() -> asio::awaitable<api::ApiResponse> {
      config::RawConfig doc;
      {
        std::shared_lock lock(state->raw_config->mutex);
        doc = state->raw_config->raw;
      }
      doc.rules->insert(doc.rules->begin(), fmt::format("DOMAIN,edit{}.test,REJECT", i));
      auto op = api::apply_runtime_edit(std::move(doc), *state);
      auto applied = co_await std::move(op);
      if (!applied) co_return api::refusal_response(applied.error());
      co_return api::status_response(204);
    };
    t0 = Clock::now();
    const auto edited = run.runtime->block_on(api::run_locked_route("rule edit", std::move(edit)));
    if (timed) edit_ms.push_back(ms_since(t0));
    if (edited.status != 204) {
      fmt::print(stderr, "edit failed: {} {}\n", edited.status, edited.body);
      stop_client();
      return 1;
    }
    reloading = false;
    ++changes;
    if (!timed) std::this_thread::sleep_for(Clock::now() - round_start);
  }
  stop_client();
  if (quiet_failed > 0) {
    fmt::print(stderr, "{} requests failed with no reload running\n", quiet_failed);
    return 1;
  }

  const double build = median(build_ms);
  fmt::print("{} rules, medians of {}: start-up build {:.1f} ms, PUT /configs {:.1f} ms, rule edit {:.1f} ms\n",
             kRules, kRounds, build, median(reload_ms), median(edit_ms));
  fmt::print("requests through the mixed port: quiet p99 {:.3f} ms ({} requests in the pauses), during reloads "
             "p99 {:.3f} ms ({} requests, {} cut by a cold reload)\n",
             percentile(quiet, 0.99), quiet.size(), percentile(busy, 0.99), busy.size(), busy_failed);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) fmt::print("load average {:.2f} {:.2f} {:.2f}\n", load[0], load[1], load[2]);
  bench::ratio_figure("reload: PUT /configs, 10k rules", median(reload_ms), "start-up build", build, "ms",
                      bench::at_most(1.5));
  bench::ratio_figure("reload: one rule edit, 10k rules", median(edit_ms), "start-up build", build, "ms",
                      bench::at_most(1.5));
  bench::ratio_figure("reload: request p99 during reloads", percentile(busy, 0.99), "quiet p99",
                      percentile(quiet, 0.99), "ms", bench::at_most(2.0));

  run.stop->set();
  (void)run.loop.join_blocking();
  run.runtime->shutdown();
  return 0;
}
