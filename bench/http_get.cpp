// The download client beside curl in one run: both fetch the same 100 MiB
// file from nginx on 127.0.0.1 (curl writing to /dev/null). Throughput is
// bytes_per_second of each; "peak_over_body" is the client's peak resident
// growth during one download divided by the body size (the whole response
// is held in memory, so 1.0 is the floor). The run repeats itself in a
// child with transparent huge pages turned off for the process (and so for
// nginx and curl it starts), which is what a host set to "never" gives.
//
// Run: build/bench/vesk_bench_http_get (needs nginx and curl on PATH).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "config/internal_http/http_get.hpp"
#include "figures.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBodySize = 100u * 1024 * 1024;
// Pause between readiness probes of nginx (it has no readiness signal).
constexpr auto kProbeInterval = std::chrono::milliseconds(10);
constexpr auto kStartGuard = std::chrono::seconds(30);

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool port_open(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

std::uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// One nginx serving the body for the whole run.
class Nginx {
 public:
  Nginx() {
    dir_ = fs::temp_directory_path() / fmt::format("vesk-bench-http-{}", getpid());
    fs::create_directories(dir_ / "www");
    {
      std::ofstream body(dir_ / "www" / "body.bin", std::ios::binary);
      std::string block(1024 * 1024, '\0');
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
      for (std::size_t i = 0; i < kBodySize / block.size(); ++i) body << block;
    }
    port_ = free_port();
    const std::string d = dir_.string();
    std::ofstream(dir_ / "nginx.conf") << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                                       << "pid " << d << "/nginx.pid;\nerror_log stderr error;\n"
                                       << "events {}\nhttp {\n  access_log off;\n  sendfile on;\n"
                                       << "  client_body_temp_path " << d << ";\n  proxy_temp_path " << d << ";\n"
                                       << "  fastcgi_temp_path " << d << ";\n  uwsgi_temp_path " << d << ";\n"
                                       << "  scgi_temp_path " << d << ";\n"
                                       << "  server { listen 127.0.0.1:" << port_ << "; root " << d
                                       << "/www; }\n}\n";
    pid_ = spawn({"nginx", "-e", "stderr", "-p", d, "-c", d + "/nginx.conf"});
    const auto deadline = std::chrono::steady_clock::now() + kStartGuard;
    while (!port_open(port_)) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("nginx did not start");
      std::this_thread::sleep_for(kProbeInterval);
    }
  }
  ~Nginx() {
    kill(pid_, SIGTERM);
    wait_exit(pid_);
    fs::remove_all(dir_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/body.bin", port_); }

 private:
  fs::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

Nginx& nginx() {
  static Nginx n;
  return n;
}

// The transparent huge page mode the host runs with (the client's rate
// depends on it): the bracketed word of the kernel's setting.
std::string transparent_huge_pages() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string word;
  while (in >> word)
    if (word.size() > 2 && word.front() == '[') return word.substr(1, word.size() - 2);
  return "unknown";
}

// A field of /proc/self/status in KiB.
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::atol(line.c_str() + std::string_view(key).size());
  return -1;
}

void BM_HttpGet(benchmark::State& state) {
  const std::string url = nginx().url();
  double worst_peak = 0;
  for (auto _ : state) {
    // Reset the peak so VmHWM shows this download's high-water mark.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS:");
    boost::asio::io_context io;
    std::size_t got = 0;
    boost::asio::co_spawn(io, vesk::config::http_get(url, {}, nullptr),
                          [&](std::exception_ptr e, auto result) {
                            if (e || !result) {
                              state.SkipWithError(result ? "exception" : result.error().message().c_str());
                              return;
                            }
                            got = result->size();
                          });
    io.run();
    const long peak = status_kib("VmHWM:");
    if (got != kBodySize) state.SkipWithError("short body");
    worst_peak = std::max(worst_peak, static_cast<double>(peak - before) * 1024 / kBodySize);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
  state.counters["peak_over_body"] = worst_peak;
}
BENCHMARK(BM_HttpGet)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Curl(benchmark::State& state) {
  const std::string url = nginx().url();
  for (auto _ : state) {
    const pid_t pid = spawn({"curl", "-s", "-o", "/dev/null", url});
    if (wait_exit(pid) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

constexpr const char* kThpOffEnv = "VESK_BENCH_THP_OFF";

// run_thp_off runs this program again with huge pages off for it and its
// children; the child prints its own figures.
int run_thp_off(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(fmt::format("{}=1", kThpOffEnv));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) != 0) return 1;
  return wait_exit(pid);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);  // the benchmark library edits argv
  const bool thp_off = std::getenv(kThpOffEnv) != nullptr;
  if (thp_off && prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) {
    std::perror("PR_SET_THP_DISABLE");
    return 1;
  }
  const std::string thp = thp_off ? std::string("never") : transparent_huge_pages();
  const std::string suffix = thp_off ? " (huge pages off for the process)" : "";
  const int rc = vesk::bench::run_benchmarks(argc, argv, [&](const vesk::bench::BenchRuns& runs) {
    vesk::bench::rate_ratio_figure(runs, fmt::format("HTTP client 100 MiB, THP {}{}", thp, suffix), "BM_HttpGet",
                                   "BM_Curl", "curl", vesk::bench::at_least(0.5));
    if (const auto r = runs.find("BM_HttpGet"); r != runs.end())
      vesk::bench::limit_figure(fmt::format("HTTP client peak memory over body, THP {}", thp),
                                r->second.counters.at("peak_over_body"), "", vesk::bench::at_most(1.25));
  });
  if (rc != 0 || thp_off || thp == "never") return rc;
  std::fflush(stdout);
  return run_thp_off(std::move(args));
}
