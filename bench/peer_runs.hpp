// Helpers of the benchmarks that run real peers beside vesk: a free loopback
// port, a command's output, iperf3's received rate, wrk's request rate and
// the load average the host showed (the figures are only as quiet as the
// host).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/netns.hpp"

namespace vesk::bench {

// free_port: a TCP port on 127.0.0.1 that was free a moment ago.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// output_of: stdout and stderr of a finished command.
inline std::string output_of(const std::vector<std::string>& argv, std::chrono::seconds guard) {
  vesk::test::ChildProcess p(argv);
  p.wait_for_line([](std::string_view) { return false; }, guard);
  p.stop();
  return p.output();
}

// iperf3_bps: the received rate in bits per second of an iperf3 client run
// against 127.0.0.1:port, its argv behind `prefix` (a wrapper such as
// proxychains4, or nothing).
inline double iperf3_bps(std::vector<std::string> prefix, std::uint16_t port, int seconds, int streams, bool reverse) {
  std::vector<std::string> argv = std::move(prefix);
  for (std::string a : {"iperf3", "-c", "127.0.0.1", "-p"}) argv.push_back(std::move(a));
  argv.push_back(std::to_string(port));
  for (std::string a : {std::string("-t"), std::to_string(seconds), std::string("-P"), std::to_string(streams),
                        std::string("-J")})
    argv.push_back(std::move(a));
  if (reverse) argv.push_back("-R");
  const std::string out = output_of(argv, std::chrono::seconds(seconds + 30));
  const auto brace = out.find('{');
  const auto json = nlohmann::json::parse(brace == std::string::npos ? std::string() : out.substr(brace), nullptr,
                                          /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.contains("end")) throw std::runtime_error("iperf3 failed: " + out);
  return json["end"]["sum_received"]["bits_per_second"].get<double>();
}

// WrkRate: wrk's requests per second, and the lines where it reported socket
// errors or answers other than 2xx and 3xx.
struct WrkRate {
  double per_second = 0;
  std::vector<std::string> problems;
};

// wrk_rate_of: runs `argv` (wrk and its options, possibly behind a wrapper
// such as taskset) for a run of `seconds` and reads its report.
inline WrkRate wrk_rate_of(const std::vector<std::string>& argv, int seconds) {
  vesk::test::ChildProcess wrk(argv);
  wrk.wait_for_line([](std::string_view) { return false; }, std::chrono::seconds(seconds + 60));
  if (wrk.stop() != 0) throw std::runtime_error("wrk failed: " + wrk.output());
  const std::string& out = wrk.output();
  WrkRate rate;
  std::smatch m;
  for (const char* problem : {"Socket errors: [^\n]*", "Non-2xx or 3xx responses: [^\n]*"})
    if (std::regex_search(out, m, std::regex(problem))) rate.problems.push_back(m.str());
  if (!std::regex_search(out, m, std::regex("Requests/sec:\\s*([0-9.]+)"))) throw std::runtime_error(out);
  rate.per_second = std::stod(m[1]);
  return rate;
}

inline std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return fmt::format("{} {} {}", a, b, c);
}

}  // namespace vesk::bench
