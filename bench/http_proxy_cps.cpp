// Connections per second through an HTTP proxy, side by side in one run:
// wrk sends absolute-form GETs with "Connection: close" (a new connection
// per request) through tinyproxy (no per-connection logging) and through a
// vesk HTTP listener (MATCH,DIRECT, log level warning), both to the same
// nginx page on 127.0.0.1; nginx straight is the ceiling. The rounds
// alternate so that machine load hits both alike. Prints each rate, vesk
// over tinyproxy, and the load average the run saw.
//
// Run: build/bench/vesk_bench_http_proxy_cps [seconds per round] [rounds]
// (needs nginx, tinyproxy and wrk on PATH).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "common/log/filter.hpp"
#include "common/log/pipeline.hpp"
#include "common/log/sink.hpp"
#include "listener/accept_loop.hpp"
#include "listener/http/http_proxy.hpp"
#include "rules/rule_parser.hpp"
#include "peer_runs.hpp"
#include "support/netns.hpp"
#include "support/nginx.hpp"
#include "support/temp_dir.hpp"
#include "tunnel/tunnel.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// These ports are fixed, so all three must be free on 127.0.0.1. The nginx port also goes into its
// config and into the proxied script, both built from this constant.
constexpr std::uint16_t kNginxPort = 28280;
constexpr std::uint16_t kTinyproxyPort = 28281;
constexpr std::uint16_t kVeskPort = 28282;
// This is a total that wrk divides among its two threads, so each drives 32 connections.
constexpr int kWrkConnections = 64;

// wrk_rate runs wrk with `script` against `port` and returns its requests
// per second; errors wrk reports are printed.
double wrk_rate(std::uint16_t port, int seconds, const std::string& script) {
  // The URL only tells wrk where to connect. The script's wrk.path replaces its "/", which is how
  // a request can go to a proxy's port while naming the nginx page.
  const auto rate = vesk::bench::wrk_rate_of({"wrk", "-t2", fmt::format("-c{}", kWrkConnections),
                                              fmt::format("-d{}s", seconds), "-s", script,
                                              fmt::format("http://127.0.0.1:{}/", port)},
                                             seconds);
  for (const auto& problem : rate.problems) fmt::print("  port {}: {}\n", port, problem);
  return rate.per_second;
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments are positional. wrk runs once against nginx and twice per round, so the defaults
  // measure for (1 + 2 * 3) * 5 = 35 seconds.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // The vesk listener lives in this process, so a write to a connection its peer has closed must
  // come back as an error rather than end the benchmark.
  signal(SIGPIPE, SIG_IGN);

  // Log level warning: the per-connection routing line stays off.
  auto filter = vesk::common::log::LogFilter::parse("warn");
  vesk::common::log::LogPipelineOptions log_options;
  log_options.filter = *filter;
  // Log lines go to stderr, which keeps stdout for the figures.
  log_options.sink = vesk::common::log::make_fd_sink(STDERR_FILENO);
  (void)vesk::common::log::install_log_pipeline(
      std::make_unique<vesk::common::log::LogPipeline>(std::move(log_options)));

  // Declared ahead of the child processes and so destroyed after them: their configs and the
  // served page live here.
  vesk::test::TempDir dir("vesk-bench-cps");
  std::filesystem::create_directories(dir / "www");
  // The temporary stream closes at the end of the statement, so the page is complete before nginx
  // starts. The same holds for the config and scripts below.
  std::ofstream(dir / "www" / "index.html") << std::string(612, 'x');
  vesk::test::write_nginx_conf(dir.path(), fmt::format("  server {{ listen 127.0.0.1:{} backlog=4096; root {}; }}",
                                                       kNginxPort, (dir / "www").string()),
                               "error");
  // MaxClients stays far above wrk's 64 connections, so this cap does not hold the rate down.
  std::ofstream(dir / "tinyproxy.conf") << "Port " << kTinyproxyPort
                                        << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 1024\nLogLevel Critical\n";
  const std::string proxied = (dir / "proxied.lua").string();
  const std::string straight = (dir / "straight.lua").string();
  // wrk copies wrk.path into the request line as it stands, so a full URL here yields the absolute
  // form a proxy expects. The other script keeps a plain path for nginx itself.
  std::ofstream(proxied) << "wrk.path = \"http://127.0.0.1:" << kNginxPort << "/index.html\"\n"
                         << "wrk.headers[\"Connection\"] = \"close\"\n";
  std::ofstream(straight) << "wrk.path = \"/index.html\"\nwrk.headers[\"Connection\"] = \"close\"\n";

  vesk::test::ChildProcess nginx(vesk::test::nginx_argv(dir.path()));
  // With -d tinyproxy stays in the foreground, so the child held here is the server itself.
  vesk::test::ChildProcess tinyproxy({"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()});

  auto runtime = vesk::common::Runtime::build();
  if (!runtime) throw std::runtime_error("runtime");
  auto tunnel = vesk::tunnel::Tunnel::create();
  vesk::tunnel::RuleList rules;
  // MATCH takes every connection without looking anything up, so empty geodata is enough.
  rules.push_back(*vesk::rules::parse_rule("MATCH,DIRECT", vesk::rules::GeodataIndexes{}));
  tunnel->update_routing(nullptr, std::move(rules), nullptr);
  asio::ip::tcp::acceptor acceptor((*runtime)->executor(),
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), kVeskPort));
  // The acceptor's constructor already listens with asio's default backlog. This second call sets
  // it to 4096, the figure nginx is given, since every request arrives as a new connection.
  acceptor.listen(4096);
  vesk::listener::InboundListener listener{"bench", vesk::listener::make_tcp_acceptor(std::move(acceptor)),
                                           vesk::common::SocketAddr{}, tunnel, nullptr, nullptr, 0};
  // The loop runs on the runtime's executor, leaving this thread free to block in wrk. The handle
  // is kept to stop it at the end.
  auto loop = vesk::common::spawn(
      (*runtime)->executor(),
      vesk::listener::accept_loop(std::move(listener), vesk::listener::AcceptLoopKind::Mixed,
                                  [](vesk::listener::InboundContext ctx) {
                                    return vesk::listener::http::handle_http_proxy(std::move(ctx));
                                  }));

  int rc = 0;
  // A failure in here only sets rc, so the loop and runtime below are still shut down in order.
  try {
    if (!vesk::test::wait_for_tcp_port(kNginxPort)) throw std::runtime_error("nginx: " + nginx.output());
    if (!vesk::test::wait_for_tcp_port(kTinyproxyPort)) throw std::runtime_error("tinyproxy: " + tinyproxy.output());
    if (!vesk::test::wait_for_tcp_port(kVeskPort)) throw std::runtime_error("vesk did not start");
    const std::string load_before = vesk::bench::load_average();
    fmt::print("http_proxy_cps: {} s per round, {} rounds, wrk -t2 -c{}, {} processors\n", seconds, rounds,
               kWrkConnections, std::thread::hardware_concurrency());
    // The ceiling is a single sample, while the two proxies are averaged over the rounds.
    const double direct = wrk_rate(kNginxPort, seconds, straight);
    double tiny = 0;
    double vesk = 0;
    for (int i = 0; i < rounds; ++i) {
      const double t = wrk_rate(kTinyproxyPort, seconds, proxied);
      const double v = wrk_rate(kVeskPort, seconds, proxied);
      fmt::print("round {}: tinyproxy {:.0f}/s, vesk {:.0f}/s, ratio {:.2f}\n", i + 1, t, v, t > 0 ? v / t : 0.0);
      tiny += t;
      vesk += v;
    }
    tiny /= rounds;
    vesk /= rounds;
    fmt::print("nginx direct:   {:.0f} requests/s\n", direct);
    fmt::print("tinyproxy:      {:.0f} requests/s\n", tiny);
    fmt::print("vesk:           {:.0f} requests/s\n", vesk);
    // This is the ratio of the means, not the mean of the round ratios. Rounds of 1000 against
    // 2000 and 3000 against 3000 give 2500 / 2000 = 1.25, not 1.50.
    fmt::print("vesk/tinyproxy: {:.2f}\n", tiny > 0 ? vesk / tiny : 0.0);
    fmt::print("load average: before {}, after {}\n", load_before, vesk::bench::load_average());
  } catch (const std::exception& e) {
    fmt::print(stderr, "http_proxy_cps: {}\n", e.what());
    rc = 1;
  }
  // The loop uses the runtime's executor, so it is aborted before the runtime goes down.
  loop.abort();
  (*runtime)->shutdown();
  return rc;
}
