// Process lookup with 2,000 idle processes on the machine, beside `ss -tnp` /
// `ss -unp` filtered to the same port (ss walks the same socket tables and
// /proc). The sockets belong to socat peers started after the idle processes.
// The TCP lookup is timed as a connection to an inbound asks for it, with the
// inbound's address as the peer to try, and without any peer. The cases run
// in rounds, ours and ss taking turns at going first, and a figure is the
// median of the rounds' ratios: the socket tables drain (time-wait sockets a
// previous program left) and the host's load shifts while the program runs,
// and a round's pair sees the same of both. Run as root.
#include <cstdint>
#include <cstdio>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/process_lookup.hpp"
#include "figures.hpp"

extern char** environ;

namespace {

using vesk::common::IpAddr;
using vesk::common::Network;

constexpr int kIdleProcesses = 2000;

pid_t spawn(const std::vector<std::string>& argv, bool quiet) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0)
    throw std::runtime_error("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The idle processes, a TCP peer and a UDP peer, kept for the whole run.
struct World {
  std::vector<pid_t> pids;
  int listener = -1, conn = -1;
  std::uint16_t tcp_port = 0, udp_port = 0;
  // Where socat's TCP socket is connected to.
  std::vector<vesk::common::SocketAddr> tcp_peer;
  const IpAddr loopback = IpAddr::v4(0x7f000001);

  World() {
    for (int i = 0; i < kIdleProcesses; ++i) pids.push_back(spawn({"sleep", "3600"}, true));

    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 1);
    pids.push_back(spawn({"socat", "-u", "TCP4:127.0.0.1:" + std::to_string(local_port(listener)), "/dev/null"}, true));
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    conn = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    tcp_port = ntohs(peer.sin_port);
    tcp_peer.push_back({loopback, local_port(listener)});

    // A free UDP port for socat to listen on.
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    udp_port = local_port(probe);
    close(probe);
    pids.push_back(spawn({"socat", "-u", "UDP4-RECV:" + std::to_string(udp_port) + ",bind=127.0.0.1", "/dev/null"}, true));
    // Wait for socat to bind before anything is timed.
    while (!vesk::common::lookup_process(Network::Udp, loopback, udp_port)) usleep(1000);
    if (!vesk::common::lookup_process(Network::Tcp, loopback, tcp_port))
      throw std::runtime_error("TCP peer not found");
  }
  ~World() {
    for (pid_t p : pids) kill(p, SIGKILL);
    for (pid_t p : pids) waitpid(p, nullptr, 0);
    close(conn);
    close(listener);
  }
};

World& world() {
  static World w;
  return w;
}

void run_ss(const char* flags, std::uint16_t port) {
  pid_t pid = spawn({"ss", flags, "sport = :" + std::to_string(port)}, true);
  waitpid(pid, nullptr, 0);
}

void BM_LookupTcp(benchmark::State& state) {
  World& w = world();
  for (auto _ : state)
    benchmark::DoNotOptimize(vesk::common::lookup_process(Network::Tcp, w.loopback, w.tcp_port, w.tcp_peer));
}
void BM_LookupTcpNoPeer(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(vesk::common::lookup_process(Network::Tcp, w.loopback, w.tcp_port));
}
void BM_SsTcp(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) run_ss("-tnp", w.tcp_port);
}
void BM_LookupUdp(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(vesk::common::lookup_process(Network::Udp, w.loopback, w.udp_port));
}
void BM_SsUdp(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) run_ss("-unp", w.udp_port);
}

constexpr int kRounds = 7;
// Iterations per case and round: a lookup takes about a millisecond, an ss
// run a hundred or more.
constexpr int kLookupIterations = 20;
constexpr int kSsIterations = 2;

using Case = void (*)(benchmark::State&);
struct Timed {
  const char* name;
  Case fn;
  int iterations;
};

}  // namespace

int main(int argc, char** argv) {
  const Timed tcp_ours[] = {{"BM_LookupTcp", BM_LookupTcp, kLookupIterations},
                            {"BM_LookupTcpNoPeer", BM_LookupTcpNoPeer, kLookupIterations}};
  const Timed tcp_ss[] = {{"BM_SsTcp", BM_SsTcp, kSsIterations}};
  const Timed udp_ours[] = {{"BM_LookupUdp", BM_LookupUdp, kLookupIterations}};
  const Timed udp_ss[] = {{"BM_SsUdp", BM_SsUdp, kSsIterations}};
  auto add = [](std::span<const Timed> cases, int round) {
    for (const Timed& t : cases)
      benchmark::RegisterBenchmark(fmt::format("{}/round:{}", t.name, round).c_str(), t.fn)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(t.iterations);
  };
  for (int round = 0; round < kRounds; ++round) {
    const bool ours_first = round % 2 == 0;
    add(ours_first ? std::span<const Timed>(tcp_ours) : tcp_ss, round);
    add(ours_first ? std::span<const Timed>(tcp_ss) : tcp_ours, round);
    add(ours_first ? std::span<const Timed>(udp_ours) : udp_ss, round);
    add(ours_first ? std::span<const Timed>(udp_ss) : udp_ours, round);
  }
  return vesk::bench::run_benchmarks(argc, argv, [](const vesk::bench::BenchRuns& runs) {
    using vesk::bench::at_most;
    vesk::bench::paired_cost_ratio_figure(runs, "process lookup TCP, 2000 processes", "BM_LookupTcp", "BM_SsTcp",
                                          "ss -p", at_most(0.25));
    vesk::bench::paired_cost_ratio_figure(runs, "process lookup TCP without a peer, 2000 processes",
                                          "BM_LookupTcpNoPeer", "BM_SsTcp", "ss -p", at_most(0.25));
    vesk::bench::paired_cost_ratio_figure(runs, "process lookup UDP, 2000 processes", "BM_LookupUdp", "BM_SsUdp",
                                          "ss -p", at_most(0.25));
  });
}
