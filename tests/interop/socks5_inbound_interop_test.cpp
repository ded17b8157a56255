// The mixed port between real peers: curl (--socks5, --socks5-hostname,
// --proxy-user, -x http://, --socks4) fetching from nginx, PySocks for a
// refused login and for UDP ASSOCIATE towards a socat UDP echo. vesk serves
// a mixed listener whose only way out is DIRECT; everything runs in a
// network namespace of its own.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "common/async/runtime.hpp"
#include "common/ip_addr_asio.hpp"
#include "listener/accept_loop.hpp"
#include "listener/mixed.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"
#include "support/nginx.hpp"
#include "support/temp_dir.hpp"
#include "tunnel/tunnel.hpp"

namespace vesk::listener {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the mixed listener inside the test process and lets outside programs connect to it as
// clients. Each test starts its target (nginx or a UDP echo) and a log capture, then the listener
// on a port the kernel picks, and then the client. It judges the outcome from the client's exit
// status and output and from the lines the listener logged. The fixed ports of the targets cannot
// collide with the host's, because the fixture enters its own namespace before it opens a socket
// or starts a process.
constexpr std::uint16_t kNginxPort = 8080;
constexpr std::uint16_t kEchoPort = 7002;
constexpr const char* kPage = "vesk-socks-page";
constexpr const char* kPython = "/usr/bin/python3";

// PySocks: a UDP socket through the proxy sends one datagram to the echo and
// prints the answer and its source, then keeps the association open.
constexpr const char* kUdpScript = R"(
import socket, socks, sys, time
s = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
s.set_proxy(socks.SOCKS5, "127.0.0.1", int(sys.argv[1]))
s.settimeout(10)
s.bind(("127.0.0.1", 0))
s.sendto(b"vesk-udp-payload", ("127.0.0.1", int(sys.argv[2])))
data, addr = s.recvfrom(4096)
print("reply", data.decode(), addr[0], addr[1], flush=True)
time.sleep(60)
)";

// PySocks: a login with a wrong password; then the same by hand, to show
// the reply's bytes and that the server closes after them.
constexpr const char* kLoginScript = R"(
import socket, socks, sys
s = socks.socksocket()
s.set_proxy(socks.SOCKS5, "127.0.0.1", int(sys.argv[1]), username="alice", password="wrong")
s.settimeout(10)
try:
    s.connect(("127.0.0.1", int(sys.argv[2])))
    print("connected", flush=True)
except socks.ProxyError as e:
    # PySocks wraps the refusal (RFC 1929 status not 0) in a general error.
    print("refused:", e, flush=True)
raw = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
raw.sendall(b"\x05\x01\x02")
method = raw.recv(2)
raw.sendall(b"\x01\x05alice\x05wrong")
reply = b""
while True:
    chunk = raw.recv(16)
    if not chunk:
        break
    reply += chunk
print("raw:", method.hex(), reply.hex(), flush=True)
)";

using test::Ran;
using test::run_to_end;

// The order of the members matters. enter_ is built from ns_ and must follow it, and the runtime
// is built in the constructor body, when the thread is already inside the namespace. loops_ comes
// after runtime_, so the task handles are destroyed before the runtime object.
class Socks5Interop : public ::testing::Test {
 protected:
  Socks5Interop() : enter_(ns_) {
    // A new namespace has its loopback interface down; nothing here works until it is up.
    EXPECT_EQ(ns_.ip({"link", "set", "lo", "up"}), 0);
    // Threads the runtime starts live in the namespace of this thread.
    common::Runtime::Options options;
    options.worker_threads = 2;
    runtime_ = std::move(*common::Runtime::build(options));
  }
  // Shut down here, while the tunnel and the task handles used by the accept loops still exist;
  // members are destroyed only after this body.
  ~Socks5Interop() override { runtime_->shutdown(); }

  // start serves a listener on 127.0.0.1 with `auth` and returns its port.
  std::uint16_t start(std::shared_ptr<config::InboundAuthSettings> auth = nullptr) {
    // Port 0 lets the kernel choose a free port. It is read back on the next line, before the
    // acceptor is moved into the listener.
    asio::ip::tcp::acceptor acceptor(runtime_->executor(), {asio::ip::address_v4::loopback(), 0});
    const std::uint16_t port = acceptor.local_endpoint().port();
    InboundListener l;
    l.name = "mixed";
    l.listener = make_tcp_acceptor(std::move(acceptor));
    l.bind_address = common::SocketAddr{*common::parse_ip_addr("127.0.0.1"), port};
    l.tunnel = tunnel_;
    l.authenticator = std::move(auth);
    // The handle is kept in loops_ for the life of the fixture. Each accepted connection goes to
    // the mixed handler, which serves SOCKS5 and HTTP clients on this one port.
    loops_.push_back(runtime_->spawn(accept_loop(std::move(l), AcceptLoopKind::Mixed, [](InboundContext ctx) {
      return handle_mixed_connection(std::move(ctx));
    })));
    return port;
  }

  // nginx answers with exactly kPage and no newline, so the tests can compare a client's whole
  // output with it. Returning before the port accepts would let curl fail on a refused connection.
  void start_nginx() {
    test::write_nginx_conf(tmp_.path(), "  server { listen 127.0.0.1:" + std::to_string(kNginxPort) +
                                            "; location / { return 200 \"" + kPage + "\"; } }");
    nginx_ = std::make_unique<test::ChildProcess>(test::nginx_argv(tmp_.path()));
    ASSERT_TRUE(test::wait_for_tcp_port(kNginxPort)) << nginx_->output();
  }

  std::string script(const char* name, const char* text) {
    const auto path = tmp_ / name;
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the path is handed to Python.
    std::ofstream(path) << text;
    return path.string();
  }

  test::NamedNetns ns_{"vks5"};
  test::EnterNetns enter_;
  test::TempDir tmp_{"vesk-socks5"};
  std::unique_ptr<common::Runtime> runtime_;
  tunnel::TunnelPtr tunnel_ = tunnel::Tunnel::create();
  std::vector<common::TaskHandle<void>> loops_;
  std::unique_ptr<test::ChildProcess> nginx_;
};

// With --socks5-hostname curl passes the name to the proxy; with --socks5 it resolves first and
// passes an address. The page looks the same either way, so the log line is what tells the two
// apart. The name is written LocalHost and expected in lower case.
TEST_F(Socks5Interop, CurlFetchesNginxByNameAndByAddress) {
  start_nginx();
  test::LogCapture logs("debug");
  const std::string proxy = "127.0.0.1:" + std::to_string(start());
  const std::string port = std::to_string(kNginxPort);
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string logged;
  };
  const Row rows[] = {
      {"--socks5-hostname sends the name", {"--socks5-hostname", proxy, "http://LocalHost:" + port + "/"},
       "SOCKS5 CONNECT to localhost:" + port},
      {"--socks5 sends the address", {"--socks5", proxy, "http://127.0.0.1:" + port + "/"},
       "SOCKS5 CONNECT to 127.0.0.1:" + port},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // -sS hides the progress meter but keeps error messages, so a good run prints only the page.
    // --max-time turns a hang into a failure.
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "20"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    const Ran r = run_to_end(argv);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, kPage);
    EXPECT_TRUE(logs.contains(row.logged)) << row.logged;
  }
}

TEST_F(Socks5Interop, HttpClientsShareThePortAndSocks4GetsNoReply) {
  start_nginx();
  test::LogCapture logs("debug");
  const std::string proxy = "127.0.0.1:" + std::to_string(start());
  const std::string url = "http://127.0.0.1:" + std::to_string(kNginxPort) + "/";
  const Ran http = run_to_end({"curl", "-sS", "--max-time", "20", "-x", "http://" + proxy, url});
  EXPECT_EQ(http.status, 0) << http.output;
  EXPECT_EQ(http.output, kPage);

  // SOCKS4 is not SOCKS5: the HTTP handler waits for a head that never
  // comes and closes after its 15 s, answering nothing.
  const auto started = std::chrono::steady_clock::now();
  // curl's own limit of 40 s lies well above the handler's 15 s, so it is the server that ends
  // this connection.
  const Ran socks4 = run_to_end({"curl", "-sS", "--max-time", "40", "--socks4", proxy, url});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_NE(socks4.status, 0);
  EXPECT_EQ(socks4.output.find(kPage), std::string::npos);
  // One second of slack below the 15 s timeout. The upper bound of 30 s, still under curl's 40 s,
  // shows that the close did not come from curl giving up.
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 30s);
  // The connection must not have been taken for SOCKS5, which would have logged an error about its
  // version byte.
  EXPECT_FALSE(logs.contains("SOCKS5 error"));
}

TEST_F(Socks5Interop, LoginIsRequiredAndChecked) {
  start_nginx();
  auto auth = std::make_shared<config::InboundAuthSettings>();
  auth->users = std::make_shared<common::InboundUsers>(common::InboundUsers{{"alice", "secret"}});
  // An empty list, so no source address is excused from the login; the clients here all come from
  // 127.0.0.1.
  auth->skip_prefixes = std::make_shared<std::vector<common::IpNet>>();
  test::LogCapture logs("debug");
  const std::uint16_t port = start(auth);
  const std::string proxy = "127.0.0.1:" + std::to_string(port);
  const std::string url = "http://127.0.0.1:" + std::to_string(kNginxPort) + "/";

  for (const char* flag : {"--socks5", "--socks5-hostname"}) {
    const Ran ok = run_to_end({"curl", "-sS", "--max-time", "20", flag, proxy, "--proxy-user", "alice:secret", url});
    EXPECT_EQ(ok.status, 0) << ok.output;
    EXPECT_EQ(ok.output, kPage);
  }
  // Without --proxy-user curl has no credentials to offer, and a listener that has users must turn
  // it away.
  const Ran anonymous = run_to_end({"curl", "-sS", "--max-time", "20", "--socks5", proxy, url});
  EXPECT_NE(anonymous.status, 0);
  EXPECT_EQ(anonymous.output.find(kPage), std::string::npos);

  const Ran wrong = run_to_end({kPython, script("login.py", kLoginScript), std::to_string(port),
                                std::to_string(kNginxPort)});
  EXPECT_NE(wrong.output.find("refused: Socket error: SOCKS5 authentication failed"), std::string::npos)
      << wrong.output;
  // 05 02 picks the username and password method; 01 01 is the login reply, where a status other
  // than 0 means refused. The script reads until the server closes and prints only then, so this
  // line also proves the close.
  EXPECT_NE(wrong.output.find("raw: 0502 0101"), std::string::npos) << wrong.output;
  EXPECT_TRUE(logs.contains("SOCKS5 auth failed for user alice"));
  // The password never reaches the log.
  for (const std::string& line : logs.lines()) EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
}

// Follows one UDP association from its first datagram to its teardown. The echo and the client are
// real processes, and the client stays alive after its answer so that the association is still
// open when the log is checked.
TEST_F(Socks5Interop, UdpReachesTheEchoAndEndsWithTheControlConnection) {
  // socat forks a child for each datagram and runs cat on it, which sends the payload back to its
  // sender.
  test::ChildProcess echo({"socat", "UDP4-RECVFROM:" + std::to_string(kEchoPort) + ",bind=127.0.0.1,fork", "EXEC:cat"});
  ASSERT_TRUE(test::wait_for_udp_port(kEchoPort)) << echo.output();
  test::LogCapture logs("debug");
  const std::uint16_t port = start();
  {
    test::ChildProcess client({kPython, script("udp.py", kUdpScript), std::to_string(port), std::to_string(kEchoPort)});
    const auto line = client.wait_for_line([](std::string_view l) { return l.starts_with("reply"); }, 20s);
    ASSERT_TRUE(line) << client.output() << echo.output();
    // The source address in the reply has to be the echo's own, not that of the proxy's relay
    // socket.
    EXPECT_EQ(*line, "reply vesk-udp-payload 127.0.0.1 " + std::to_string(kEchoPort));
    // The log line is matched in two pieces because the client's source port between them is
    // different on each run.
    EXPECT_TRUE(logs.contains("UDP 127.0.0.1:"));
    EXPECT_TRUE(logs.contains(" --> 127.0.0.1:" + std::to_string(kEchoPort) + " match Final() using DIRECT"));
    // Ending the client closes its control connection.
  }
  // The teardown happens on the runtime's threads some time after the client has gone, so the log
  // is polled for up to 10 s.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!logs.contains("closed; tearing down 1 sessions") && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(20ms);
  // Checked again because the loop also ends when the time runs out. The count is 1 because the
  // client sent to a single destination.
  EXPECT_TRUE(logs.contains("closed; tearing down 1 sessions"));
}

}  // namespace
}  // namespace vesk::listener
