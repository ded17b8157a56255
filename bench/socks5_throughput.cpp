// SOCKS5 throughput of vesk beside microsocks and dante, in one run: an
// iperf3 server on 127.0.0.1 and a single-stream iperf3 client reaching it
// straight and through each proxy by the same client path (proxychains4),
// both directions; vesk also as an HTTP CONNECT proxy. vesk serves a mixed
// port whose tunnel's only way out is DIRECT. A bare splice forwarder that
// takes a minimal SOCKS5 request (see ReferenceForwarder) runs beside them on
// vesk's CPUs: the best a relay gets on this host in the same minute, apart
// from what vesk itself costs. The iperf3 client, the iperf3
// server and the proxies (vesk in this process, each peer proxy) run on CPUs
// of their own (see CpuPlacement), the same for every run; the straight run
// and the proxied ones alternate over several short rounds, and each figure
// is the median of the rounds' ratios (see paired_ratio). Prints each rate,
// vesk's ratio to loopback and to
// each peer, and the load average the run saw (the figures are only as quiet
// as the host).
//
// Run: build/bench/vesk_bench_socks5_throughput [seconds per iperf3 run, default 1] [rounds, default 5]
// (needs iperf3, microsocks, danted, proxychains4 and taskset on PATH).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/async/runtime.hpp"
#include "listener/accept_loop.hpp"
#include "listener/mixed.hpp"
#include "figures.hpp"
#include "peer_runs.hpp"
#include "reference_forwarder.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "tunnel/tunnel.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vesk::bench::free_port;
using vesk::bench::load_average;

fs::path proxychains_conf(const fs::path& dir, const std::string& name, std::uint16_t port,
                          const char* type = "socks5") {
  const fs::path path = dir / (name + ".conf");
  std::ofstream(path) << "strict_chain\nquiet_mode\ntcp_read_time_out 15000\ntcp_connect_time_out 8000\n"
                         "[ProxyList]\n"
                      << type << " 127.0.0.1 " << port << "\n";
  return path;
}

fs::path dante_conf(const fs::path& dir, std::uint16_t port) {
  const fs::path path = dir / "danted.conf";
  std::ofstream(path) << "logoutput: stderr\ninternal: 127.0.0.1 port = " << port
                      << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                         "user.privileged: root\nuser.unprivileged: nobody\n"
                         "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                         "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 1;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string load_before = load_average();
  vesk::test::TempDir tmp("vesk-bench-socks5");
  const auto cpus = vesk::bench::CpuPlacement::from_affinity();
  // Before any thread starts: vesk's workers inherit it.
  cpus.pin_this_thread_to_proxy();
  const auto pinned = [](std::vector<std::string> prefix, std::initializer_list<std::string> argv) {
    prefix.insert(prefix.end(), argv);
    return prefix;
  };

  const std::uint16_t iperf_port = free_port();
  vesk::test::ChildProcess iperf_server(
      pinned(cpus.on_server(), {"iperf3", "-s", "--logfile", (tmp / "iperf3.log").string(), "-p",
                                std::to_string(iperf_port)}));
  const std::uint16_t micro_port = free_port();
  vesk::test::ChildProcess micro(
      pinned(cpus.on_proxy(), {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(micro_port)}));
  const std::uint16_t dante_port = free_port();
  vesk::test::ChildProcess dante(pinned(cpus.on_proxy(), {"danted", "-f", dante_conf(tmp.path(), dante_port).string(),
                                                          "-p", (tmp / "danted.pid").string()}));

  const vesk::bench::ReferenceForwarder reference(/*target_port=*/0, /*socks5=*/true);
  auto runtime = std::move(*vesk::common::Runtime::build());
  asio::ip::tcp::acceptor acceptor(runtime->executor(), {asio::ip::address_v4::loopback(), 0});
  const std::uint16_t vesk_port = acceptor.local_endpoint().port();
  vesk::listener::InboundListener listener;
  listener.name = "mixed";
  listener.listener = vesk::listener::make_tcp_acceptor(std::move(acceptor));
  listener.bind_address = *vesk::common::parse_socket_addr(fmt::format("127.0.0.1:{}", vesk_port));
  listener.tunnel = vesk::tunnel::Tunnel::create();
  auto loop = runtime->spawn(vesk::listener::accept_loop(
      std::move(listener), vesk::listener::AcceptLoopKind::Mixed,
      [](vesk::listener::InboundContext ctx) { return vesk::listener::handle_mixed_connection(std::move(ctx)); }));

  if (!vesk::test::wait_for_tcp_port(iperf_port) || !vesk::test::wait_for_tcp_port(micro_port) ||
      !vesk::test::wait_for_tcp_port(dante_port)) {
    std::fprintf(stderr, "peers did not start\n%s%s%s", iperf_server.output().c_str(), micro.output().c_str(),
                 dante.output().c_str());
    return 1;
  }

  struct Proxy {
    const char* name;
    fs::path conf;
  };
  const Proxy proxies[] = {{"vesk", proxychains_conf(tmp.path(), "vesk", vesk_port)},
                           {"microsocks", proxychains_conf(tmp.path(), "microsocks", micro_port)},
                           {"dante", proxychains_conf(tmp.path(), "dante", dante_port)},
                           {"vesk-http", proxychains_conf(tmp.path(), "vesk-http", vesk_port, "http")},
                           {"reference", proxychains_conf(tmp.path(), "reference", reference.port())}};
  fmt::print("socks5 throughput: single stream, {}; {} rounds of {} s per iperf3 run, median (min-max)\n",
             cpus.describe(), rounds, seconds);
  using vesk::bench::at_least;
  for (const bool reverse : {false, true}) {
    const char* const way = reverse ? "download" : "upload";
    std::vector<std::function<double()>> runs{[&] {
      return vesk::bench::iperf3_bps(cpus.on_client(), iperf_port, seconds, /*streams=*/1, reverse);
    }};
    for (const Proxy& proxy : proxies)
      runs.emplace_back([&] {
        return vesk::bench::iperf3_bps(pinned(cpus.on_client(), {"proxychains4", "-q", "-f", proxy.conf.string()}),
                                       iperf_port, seconds, /*streams=*/1, reverse);
      });
    const auto samples = vesk::bench::alternated_rounds(rounds, runs);
    const double straight = vesk::bench::median(samples[0]);
    fmt::print("{:<8} {:<10} {} Gbit/s\n", way, "loopback", vesk::bench::gbit_text(samples[0]));
    double rate[std::size(proxies)] = {};
    for (std::size_t i = 0; i < std::size(proxies); ++i) {
      rate[i] = vesk::bench::median(samples[i + 1]);
      fmt::print("{:<8} {:<10} {} Gbit/s\n", way, proxies[i].name, vesk::bench::gbit_text(samples[i + 1]));
    }
    using vesk::bench::paired_ratio;
    fmt::print(
        "{:<8} per round: vesk/loopback {:.3f}  vesk/microsocks {:.3f}  vesk/dante {:.3f}  reference/loopback {:.3f}  "
        "vesk/reference {:.3f}  dante/loopback {:.3f}\n",
        way, paired_ratio(samples[1], samples[0]), paired_ratio(samples[1], samples[2]),
        paired_ratio(samples[1], samples[3]), paired_ratio(samples[5], samples[0]),
        paired_ratio(samples[1], samples[5]), paired_ratio(samples[3], samples[0]));
    fmt::print("{:<8} of medians: vesk/loopback {:.3f}  vesk/microsocks {:.3f}  vesk/dante {:.3f}  vesk/reference {:.3f}\n",
               way, rate[0] / straight, rate[0] / rate[1], rate[0] / rate[2], rate[0] / rate[4]);
    const auto figure = [&](const char* what, std::size_t ours, const char* peer, std::size_t theirs,
                            std::optional<vesk::bench::Bound> bound) {
      vesk::bench::paired_samples_figure(fmt::format("{} 1 stream {}", what, way), samples[ours], peer,
                                         samples[theirs], 1e-9, "Gbit/s", bound);
    };
    figure("SOCKS5", 1, "loopback", 0, at_least(0.9));
    figure("SOCKS5", 1, "dante", 3, at_least(1.8));
    figure("SOCKS5", 1, "microsocks", 2, std::nullopt);
    figure("HTTP CONNECT", 4, "loopback", 0, at_least(0.9));
    figure("SOCKS5", 1, "reference forwarder", 5, std::nullopt);
  }
  fmt::print("load average before {} after {}\n", load_before, load_average());
  loop.abort();
  runtime->shutdown();
  return 0;
}
