// PeerDaemon: a Debian protocol server run as a test peer on a loopback port
// of its own, from a configuration template, until the test ends.
//
//   auto peer = PeerDaemon::start({.name = "ss-server",
//                                  .argv = {"ss-server", "-c", "{config}"},
//                                  .config_template = R"({"server":"127.0.0.1","server_port":{port}, ...})"});
//   ASSERT_TRUE(peer) << peer.error();
//   ... dial 127.0.0.1:(*peer)->port() ...
//
// Placeholders in the template and in argv: {port} (the chosen port), {dir}
// (a private folder for the configuration, logs and pid files), {config}
// (the configuration file's path) and any of `values`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace vesk::test {

// free_loopback_port: a port of 127.0.0.1 that the kernel handed out for a
// bind to port 0 (TCP, or UDP with `udp`) and that is free again on return.
std::uint16_t free_loopback_port(bool udp = false);

// render_template replaces every "{name}" of `values` in `text`; braces
// around anything else are left alone (JSON and nginx blocks pass through).
std::string render_template(std::string_view text, const std::map<std::string, std::string>& values);

struct PeerDaemonConfig {
  std::string name;                // for messages
  std::vector<std::string> argv;   // the daemon in the foreground, no shell
  std::string config_template;     // written to {config} when not empty
  std::string config_file = "peer.conf";
  std::map<std::string, std::string> values;
  bool udp = false;                // ready when a UDP socket is bound, not when TCP accepts
  std::chrono::milliseconds ready_guard = std::chrono::seconds(30);  // a hang guard
};

class PeerDaemon {
 public:
  // start writes the configuration, starts the daemon and waits until its
  // port is ready. The error carries the daemon's output: it exited, or its
  // port was not ready within the guard, or it could not start.
  static std::expected<std::unique_ptr<PeerDaemon>, std::string> start(PeerDaemonConfig config);

  // Stops the daemon's process group by its pid (SIGTERM) and reaps it; when
  // the test has failed, its output is printed first.
  ~PeerDaemon();
  PeerDaemon(const PeerDaemon&) = delete;
  PeerDaemon& operator=(const PeerDaemon&) = delete;

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // logs: everything the daemon wrote to stdout and stderr so far.
  std::string logs();

 private:
  PeerDaemon(std::string name, std::uint16_t port) : name_(std::move(name)), port_(port) {}

  std::string name_;
  std::uint16_t port_;
  TempDir dir_{"vesk-peer"};
  std::optional<ChildProcess> child_;
};

}  // namespace vesk::test
