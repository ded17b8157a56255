#include "listener/accept_loop.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/async/task.hpp"
#include "common/ip_addr_asio.hpp"
#include "support/log_capture.hpp"

namespace vesk::listener {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One scripted step of the acceptor: fail with the error, or accept for real.
struct Step {
  std::optional<common::IoError> error;
};
const Step kAccept{};
Step fails_with(int err) { return Step{common::IoError::from_errno(err)}; }

struct Script {
  std::deque<Step> steps;  // then accepts for real
  std::vector<Clock::time_point> calls;
  bool unreadable_local = false;
};

// Wraps the real acceptor, failing the calls the script says.
class ScriptedAcceptor final : public Acceptor {
 public:
  ScriptedAcceptor(AcceptorPtr inner, std::shared_ptr<Script> script)
      : inner_(std::move(inner)), script_(std::move(script)) {}
  std::optional<common::SocketAddr> local_address() const override {
    if (script_->unreadable_local) return std::nullopt;
    return inner_->local_address();
  }
  asio::awaitable<std::expected<AcceptedConnection, common::IoError>> accept() override {
    script_->calls.push_back(Clock::now());
    if (!script_->steps.empty()) {
      Step step = script_->steps.front();
      script_->steps.pop_front();
      if (step.error) co_return std::unexpected(*step.error);
    }
    auto inner = inner_->accept();
    co_return co_await std::move(inner);
  }

 private:
  AcceptorPtr inner_;
  std::shared_ptr<Script> script_;
};

struct Served {
  int started = 0;
  int active = 0;
  std::vector<std::uint16_t> inbound_ports;
  // The connections' own local ports, read at accept.
  std::vector<std::uint16_t> local_ports;
  std::vector<std::string> names;
};

// Holds each connection until its client closes, as a proxied connection would.
asio::awaitable<void> hold_until_closed(std::shared_ptr<Served> served, InboundContext ctx) {
  ++served->started;
  ++served->active;
  struct Active {
    Served& s;
    ~Active() { --s.active; }  // also when the connection is cancelled
  } active{*served};
  served->inbound_ports.push_back(ctx.inbound_port);
  served->names.push_back(ctx.name);
  if (ctx.local) served->local_ports.push_back(ctx.local->port);
  std::array<char, 64> buf;
  try {
    for (;;) {
      auto read = ctx.stream->read(asio::buffer(buf));
      if (co_await std::move(read) == 0) break;
    }
  } catch (const common::IoError&) {
  }
}

class AcceptLoopTest : public ::testing::Test {
 protected:
  ~AcceptLoopTest() override {
    // Connection tasks end when their clients close; then the loop is
    // aborted and everything runs to its end.
    clients_.clear();
    loop_.abort();
    io_.restart();
    io_.run();
  }

  void start(std::string name, std::size_t max_connections, AcceptLoopKind kind = AcceptLoopKind::Mixed,
             ConnectionHandler handler = {}) {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = acceptor.local_endpoint().port();
    InboundListener l;
    l.name = std::move(name);
    l.listener = std::make_unique<ScriptedAcceptor>(make_tcp_acceptor(std::move(acceptor)), script_);
    l.bind_address = *common::parse_socket_addr("127.0.0.9:1");
    l.max_connections = max_connections;
    if (!handler) {
      handler = [served = served_](InboundContext ctx) { return hold_until_closed(served, std::move(ctx)); };
    }
    loop_ = common::spawn(io_.get_executor(), accept_loop(std::move(l), kind, std::move(handler)));
  }

  tcp::socket& connect() {
    clients_.emplace_back(io_);
    clients_.back().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    return clients_.back();
  }

  // Runs the io_context until `done` holds and nothing else is ready.
  void run_until(const std::function<bool()>& done) {
    io_.restart();
    const auto give_up = Clock::now() + 10s;
    while (!done()) {
      ASSERT_LT(Clock::now(), give_up) << "condition never held";
      io_.run_one_for(100ms);
    }
    io_.poll();
  }

  std::vector<std::string> events_with(const test::LogCapture& logs, std::string_view text) const {
    std::vector<std::string> out;
    for (std::string& e : logs.events())
      if (e.find(text) != std::string::npos) out.push_back(std::move(e));
    return out;
  }

  asio::io_context io_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<Served> served_ = std::make_shared<Served>();
  std::list<tcp::socket> clients_;
  std::uint16_t port_ = 0;
  common::TaskHandle<void> loop_;
};

TEST_F(AcceptLoopTest, LimitOfTwoHoldsTheThirdClientInTheBacklog) {
  test::LogCapture logs("debug");
  start("lim", 2);
  tcp::socket& first = connect();
  connect();
  connect();
  run_until([&] { return served_->started == 2; });
  // Saturated: the loop waits for a slot instead of accepting.
  EXPECT_EQ(script_->calls.size(), 2u);
  EXPECT_EQ(served_->started, 2);

  first.close();
  run_until([&] { return served_->started == 3; });
  EXPECT_EQ(served_->active, 2);
  EXPECT_EQ(script_->calls.size(), 3u);

  // One warning per episode: full, a slot freed, full again.
  const std::string warn = "WARN vesk_listener::mixed: Mixed listener 'lim' saturated at 2 concurrent connections; "
                           "new clients will queue";
  const std::string freed = "DEBUG vesk_listener::mixed: Mixed listener 'lim' has free capacity again";
  EXPECT_EQ(events_with(logs, "listener 'lim' "),
            (std::vector<std::string>{
                "INFO vesk_listener::mixed: Mixed listener 'lim' on 127.0.0.1:" + std::to_string(port_) +
                    " (max_connections=2)",
                warn, freed, warn}));
}

TEST_F(AcceptLoopTest, FailedAcceptReturnsItsPermitAndBacksOff) {
  test::LogCapture logs("debug");
  // One slot only: a permit kept by a failed accept would stall the loop.
  script_->steps = {fails_with(EMFILE), fails_with(ECONNABORTED), fails_with(ECONNRESET), fails_with(EINTR),
                    kAccept};
  start("err", 1);
  connect();
  run_until([&] { return served_->started == 1; });
  ASSERT_EQ(script_->calls.size(), 5u);
  EXPECT_GE(script_->calls[1] - script_->calls[0], 10ms) << "a non-transient error waits";
  // Transient errors retry at once; a sleeping retry would take 10 ms + 20 ms + ...
  EXPECT_LT(script_->calls[4] - script_->calls[1], 500ms);
  EXPECT_EQ(events_with(logs, "ERROR vesk_listener::mixed: Mixed listener 'err' accept error: ").size(), 1u);
  EXPECT_EQ(events_with(logs, "DEBUG vesk_listener::mixed: Mixed listener 'err' accept error: ").size(), 3u);
}

TEST_F(AcceptLoopTest, BackoffDoublesAndResetsAfterASuccess) {
  script_->steps = {fails_with(EMFILE), fails_with(EMFILE), fails_with(EMFILE), fails_with(EMFILE),
                    fails_with(EMFILE), kAccept, fails_with(EMFILE), kAccept};
  start("backoff", 0);
  connect();
  connect();
  run_until([&] { return served_->started == 2; });
  const auto& t = script_->calls;
  ASSERT_GE(t.size(), 8u);  // and the loop waits in a ninth accept
  const Clock::duration waits[] = {10ms, 20ms, 40ms, 80ms, 160ms};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_GE(t[i + 1] - t[i], waits[i]) << "wait " << i;
  // After the success the delay is back at 10 ms; kept, it would be 320 ms.
  EXPECT_GE(t[7] - t[6], 10ms);
  EXPECT_LT(t[7] - t[6], 320ms);
}

TEST_F(AcceptLoopTest, StartLinesAndInboundPort) {
  struct Case {
    const char* name;
    AcceptLoopKind kind;
    std::size_t limit;
    bool unreadable_local;
    std::string want;  // "{port}" stands for the listener's real port
  };
  const Case cases[] = {
      {"mixed", AcceptLoopKind::Mixed, 0, false,
       "INFO vesk_listener::mixed: Mixed listener 'mixed' on 127.0.0.1:{port} (max_connections=unlimited)"},
      {"mixed-lim", AcceptLoopKind::Mixed, 3, false,
       "INFO vesk_listener::mixed: Mixed listener 'mixed-lim' on 127.0.0.1:{port} (max_connections=3)"},
      {"tp", AcceptLoopKind::TProxy, 0, false,
       "INFO vesk_listener::tproxy: TProxy listener 'tp' started on 127.0.0.1:{port} (max_connections=unlimited)"},
      {"tp-lim", AcceptLoopKind::TProxy, 5, false,
       "INFO vesk_listener::tproxy: TProxy listener 'tp-lim' started on 127.0.0.1:{port} (max_connections=5)"},
      {"no-local", AcceptLoopKind::Mixed, 0, true,
       "INFO vesk_listener::mixed: Mixed listener 'no-local' on 127.0.0.9:1 (max_connections=unlimited)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs("debug");
    clients_.clear();
    script_->unreadable_local = c.unreadable_local;
    *served_ = Served{};
    start(c.name, c.limit, c.kind);
    connect();
    connect();
    run_until([&] { return served_->started == 2; });
    std::string want = c.want;
    if (auto at = want.find("{port}"); at != std::string::npos) want.replace(at, 6, std::to_string(port_));
    EXPECT_EQ(events_with(logs, "listener '"), std::vector<std::string>{want}) << "no saturation line either";
    // The port of the address the start line shows.
    const std::uint16_t inbound = c.unreadable_local ? 1 : port_;
    EXPECT_EQ(served_->inbound_ports, (std::vector<std::uint16_t>{inbound, inbound}));
    EXPECT_EQ(served_->names, (std::vector<std::string>{c.name, c.name}));
    // Each connection's own address is read from its socket.
    EXPECT_EQ(served_->local_ports, (std::vector<std::uint16_t>{port_, port_}));
  }
}

TEST_F(AcceptLoopTest, HandlerExceptionIsContained) {
  test::LogCapture logs("debug");
  auto served = served_;
  start("boom", 1, AcceptLoopKind::Mixed, [served](InboundContext ctx) -> asio::awaitable<void> {
    if (served->started++ == 0) throw std::runtime_error("handler bug");
    co_await hold_until_closed(served, std::move(ctx));
  });
  connect();
  connect();
  // The failed task released its slot, so the second client is served.
  run_until([&] { return served_->active == 1; });
  EXPECT_EQ(events_with(logs, "ERROR vesk_listener::mixed: Mixed listener 'boom' connection task failed").size(),
            1u);
}

// Connections are the loop's children: aborting the loop cancels them, and
// the loop ends only once they have unwound.
TEST_F(AcceptLoopTest, AbortingTheLoopEndsItsConnectionsFirst) {
  start("owner", 0);
  connect();
  connect();
  run_until([&] { return served_->active == 2; });
  int active_when_loop_ended = -1;
  auto watcher = common::spawn(io_.get_executor(), [](common::TaskHandle<void>& loop, std::shared_ptr<Served> served,
                                                     int& seen) -> asio::awaitable<void> {
    auto join = loop.join();
    (void)co_await std::move(join);
    seen = served->active;
  }(loop_, served_, active_when_loop_ended));
  loop_.abort();
  run_until([&] { return watcher.is_finished(); });
  EXPECT_EQ(active_when_loop_ended, 0);
  EXPECT_EQ(served_->started, 2);
}

}  // namespace
}  // namespace vesk::listener
