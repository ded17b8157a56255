// Every test peer that scripts/setup installs is present. A peer that is
// missing fails here, by name, instead of making an interop test skip.
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

constexpr const char* kBinDirs[] = {"/usr/bin", "/usr/sbin", "/bin", "/sbin"};

bool has_program(const std::string& name) {
  for (const char* dir : kBinDirs) {
    const fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return true;
  }
  return false;
}

TEST(InteropPeers, EveryPeerProgramIsInstalled) {
  const std::vector<std::string> programs = {
      "curl",        "nginx",         "openssl",   "danted",    "microsocks",
      "tinyproxy",   "squid",         "ss-server", "ss-local",  "obfs-server",
      "ss-v2ray-plugin", "v2ray",     "trojan",    "kcptun-server", "kcptun-client",
      "unbound",     "dnsmasq",       "kresd",     "dnsdist",   "kdig",
      "dig",         "dnsperf",       "iperf3",    "wrk",       "socat",
      "tshark",      "dumpcap",       "b3sum",     "go",        "node",
      "ip",          "setpriv",       "afl-fuzz",  "nghttp",    "prometheus",
      "promtool",    "chromium",
  };
  for (const auto& name : programs) EXPECT_TRUE(has_program(name)) << "missing peer: " << name;
}

// The Go peers are built offline from Debian's library sources.
TEST(InteropPeers, GoPeerSourcesAreInstalled) {
  const std::vector<std::string> packages = {
      "github.com/hashicorp/yamux",          "github.com/xtaci/smux",
      "github.com/xtaci/kcp-go",             "github.com/lucas-clemente/quic-go",
      "google.golang.org/grpc",
  };
  for (const auto& pkg : packages)
    EXPECT_TRUE(fs::is_directory(fs::path("/usr/share/gocode/src") / pkg)) << "missing Go source: " << pkg;
}

// The browser driver comes from the oracle folder's lock file (npm ci).
TEST(InteropPeers, PlaywrightCoreIsInstalled) {
  const fs::path package = fs::path(VESK_SOURCE_DIR) / "tests/oracles/node/node_modules/playwright-core/package.json";
  EXPECT_TRUE(fs::exists(package)) << "missing npm package playwright-core: run scripts/setup";
}

}  // namespace
