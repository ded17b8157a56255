/*
 * Runs a server program as a child process for a test and keeps it until its owner is destroyed.
 * start takes a kernel-chosen port, fills the configuration file and the arguments from one map of
 * values, and spawns the child. It then polls the port, the child's exit and the deadline, in that
 * order, until one of them decides. An error return also destroys the half-built peer.
 */
#include "support/peer_daemon.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace vesk::test {

namespace {

// Between readiness probes of a daemon that has no readiness signal.
constexpr auto kProbeInterval = std::chrono::milliseconds(10);
// How long logs() waits for output still in the pipe.
constexpr auto kLogDrain = std::chrono::milliseconds(50);

}  // namespace

std::uint16_t free_loopback_port(bool udp) {
  const int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // sa still has port 0 here, so the kernel picks one; getsockname then overwrites sa with the
  // port chosen.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind to 127.0.0.1:0 failed");
  }
  ::close(fd);
  return ntohs(sa.sin_port);
}

std::string render_template(std::string_view text, const std::map<std::string, std::string>& values) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '{') {
      const auto close = text.find('}', i);
      if (close != std::string_view::npos) {
        const auto it = values.find(std::string(text.substr(i + 1, close - i - 1)));
        if (it != values.end()) {
          // The value goes straight to the output and is not scanned again, so a placeholder
          // inside a value stays as text.
          out += it->second;
          i = close + 1;
          continue;
        }
      }
    }
    // Only one character is copied, even for an unmatched brace. In {"p":{port}} the first brace
    // pairs with the first closing one, finds no such name, and the scan still reaches {port}.
    out += text[i++];
  }
  return out;
}

std::expected<std::unique_ptr<PeerDaemon>, std::string> PeerDaemon::start(PeerDaemonConfig config) {
  std::unique_ptr<PeerDaemon> peer(new PeerDaemon(config.name, free_loopback_port(config.udp)));
  auto values = std::move(config.values);
  // These three assignments replace any entries of the same names from the caller.
  values["port"] = std::to_string(peer->port_);
  values["dir"] = peer->dir().string();
  values["config"] = (peer->dir() / config.config_file).string();
  if (!config.config_template.empty()) {
    // The temporary stream closes at the end of this statement, so the file is written out before
    // the child starts.
    std::ofstream(values["config"]) << render_template(config.config_template, values);
  }
  std::vector<std::string> argv;
  for (const auto& a : config.argv) argv.push_back(render_template(a, values));
  try {
    peer->child_.emplace(argv);
  } catch (const std::runtime_error& e) {
    return std::unexpected(config.name + ": " + e.what());
  }
  const auto deadline = std::chrono::steady_clock::now() + config.ready_guard;
  for (;;) {
    const bool ready = config.udp ? wait_for_udp_port(peer->port_, std::chrono::milliseconds(0))
                                  : wait_for_tcp_port(peer->port_, std::chrono::milliseconds(0));
    if (ready) return peer;
    if (const auto status = peer->child_->exited())
      return std::unexpected(config.name + " exited with status " + std::to_string(*status) +
                             " before port " + std::to_string(peer->port_) + " was ready; its output:\n" +
                             peer->logs());
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(config.name + ": port " + std::to_string(peer->port_) + " not ready after " +
                             std::to_string(config.ready_guard.count()) + " ms; its output:\n" + peer->logs());
    std::this_thread::sleep_for(kProbeInterval);
  }
}

PeerDaemon::~PeerDaemon() {
  // child_ is empty when the spawn failed. Members are destroyed after this body, child_ before
  // dir_, so the folder outlives the child.
  if (::testing::Test::HasFailure() && child_)
    std::cerr << "---- output of " << name_ << " (port " << port_ << ") ----\n" << logs() << "\n----\n";
}

std::string PeerDaemon::logs() {
  if (!child_) return {};
  // The predicate matches no line, so this only gives pending output up to kLogDrain to arrive.
  child_->wait_for_line([](std::string_view) { return false; }, kLogDrain);
  return child_->output();
}

}  // namespace vesk::test
