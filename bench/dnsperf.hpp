// Running dnsperf and dnsmasq beside a benchmark: the shell helper, the
// rate dnsperf reports against a loopback server, and a dnsmasq child.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace vesk::bench {

// sh runs a command line and returns its standard output.
inline std::string sh(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// dnsperf_qps: the "Queries per second" of dnsperf against 127.0.0.1:port,
// `in_flight` queries outstanding, for `seconds`; exits when dnsperf fails.
inline double dnsperf_qps(std::uint16_t port, const std::filesystem::path& queries, int seconds, int in_flight) {
  const std::string out = sh("dnsperf -s 127.0.0.1 -p " + std::to_string(port) + " -d " + queries.string() + " -l " +
                             std::to_string(seconds) + " -q " + std::to_string(in_flight) + " 2>&1");
  const auto at = out.find("Queries per second:");
  if (at == std::string::npos) {
    std::fprintf(stderr, "dnsperf failed:\n%s\n", out.c_str());
    std::exit(1);
  }
  return std::atof(out.c_str() + at + 19);
}

// start_dnsmasq: a foreground dnsmasq on 127.0.0.1:port with `extra`
// options, silent; stop it with stop_child.
inline pid_t start_dnsmasq(std::uint16_t port, const std::vector<std::string>& extra) {
  std::vector<std::string> args{"dnsmasq", "--keep-in-foreground", "--log-facility=/dev/null", "--no-resolv",
                                "--no-hosts", "--listen-address=127.0.0.1", "--bind-interfaces", "--pid-file=",
                                "--port=" + std::to_string(port)};
  args.insert(args.end(), extra.begin(), extra.end());
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("dnsmasq", argv.data());
    _exit(127);
  }
  return pid;
}

inline void stop_child(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace vesk::bench
