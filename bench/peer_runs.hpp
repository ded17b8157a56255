// Helpers of the benchmarks that run real peers beside vesk: a free loopback
// port, a command's output, iperf3's received rate and the load average the
// host showed (the figures are only as quiet as the host).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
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

inline std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return fmt::format("{} {} {}", a, b, c);
}

}  // namespace vesk::bench
