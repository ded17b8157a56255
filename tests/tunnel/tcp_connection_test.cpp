// handle_tcp_connection over in-memory pipes: a whole connection with its
// prefix, each failure and its log line, a refused registration, and the
// close signal during the dial and during the relay.
#include "tunnel/tcp_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/async/event.hpp"
#include "rules/rule_parser.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/outcome.hpp"
#include "support/stream_pipe.hpp"
#include "tunnel/dial_deadline.hpp"
#include "tunnel/tunnel_fakes.hpp"

namespace vesk::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using vesk::test::make_pipe;
using vesk::test::pattern_bytes;
using vesk::test::PipeFault;
using vesk::test::PipeOptions;
using vesk::test::PipePair;

// PipeOutbound: "pipe", whose dial hands out the tunnel's end of a remote
// pipe, fails, or hangs until cancelled.
class PipeAdapter final : public common::OutboundAdapter {
 public:
  // Hand gives away the prepared stream, Fail returns a proxy error, and Hang announces itself and
  // then waits for cancellation.
  enum class Mode { Hand, Fail, Hang };

  std::string_view name() const override { return "pipe"; }
  common::AdapterType adapter_type() const override { return common::AdapterType::Socks5; }
  std::string addr() const override { return "192.0.2.100:1080"; }
  bool support_udp(const common::DialContext&) const override { return false; }
  asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> dial_tcp(
      const common::Metadata&, common::DialContext& ctx) override {
    ++dials;
    // Recorded before the mode is looked at, so a failed or hanging dial leaves its deadline
    // behind too.
    deadline_seen = ctx.current_dial_deadline();
    if (mode == Mode::Fail) co_return std::unexpected(common::ProxyError::proxy("fake"));
    if (mode == Mode::Hang) {
      // Set before the wait begins, so a peer that waits for this event knows the connection has
      // reached its dial.
      dial_started->set();
      asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
      try {
        auto wait = forever.async_wait(asio::use_awaitable);
        co_await std::move(wait);
      } catch (const boost::system::system_error&) {
        dial_cancelled = true;
        // Rethrowing matters: if the exception were swallowed, control would fall through and hand
        // out the stream as if the dial had succeeded.
        throw;
      }
    }
    // The stream is moved out, so one prepared pipe serves one successful dial and a test must
    // supply a new one before the next.
    co_return common::into_tunnel_stream(std::move(remote_end));
  }
  asio::awaitable<std::expected<common::ProxyPacketConnPtr, common::ProxyError>> dial_udp(
      const common::Metadata&, common::DialContext&) override {
    co_return std::unexpected(common::ProxyError::udp_not_supported());
  }
  asio::awaitable<std::expected<common::BoxedStream, common::ProxyError>> connect_over(
      common::BoxedStream s, const common::Metadata&, common::DialContext&) override {
    co_return std::move(s);
  }
  common::OutboundProxyPtr unwrap(const common::Metadata&, bool) override { return nullptr; }
  void reset() override {}
  common::HealthState& health() override { return health_; }

  Mode mode = Mode::Hand;
  // The tunnel's end of the remote pipe; the test keeps the opposite end and plays the server on
  // it.
  common::BoxedStream remote_end;
  int dials = 0;
  std::optional<Clock::time_point> deadline_seen;
  // Shared so that a waiting peer can keep its own reference while a later case replaces the
  // event.
  std::shared_ptr<common::Event> dial_started = std::make_shared<common::Event>();
  bool dial_cancelled = false;

 private:
  common::HealthState health_;
};

// Each parse result is dereferenced unchecked, so the lines must be valid rules. The geodata
// indexes are empty, so rules that need geodata have nothing to match against.
RuleList tcp_connection_rule_list(std::initializer_list<const char*> lines) {
  const rules::GeodataIndexes indexes;
  RuleList out;
  for (const char* line : lines) out.push_back(*rules::parse_rule(line, indexes));
  return out;
}

common::Metadata http_connection() {
  common::Metadata m;
  m.type = common::InboundType::HTTP;
  m.sourceIP = test::ip("127.0.0.1");
  m.sourcePort = 40000;
  m.destinationIP = test::ip("192.0.2.1");
  m.destinationPort = 80;
  return m;
}

// What the test lets run beside the connection: `peer` plays the client
// application and the remote server.
using Peer = std::function<asio::awaitable<void>()>;

// Builds a tunnel whose single outbound leads to an in-memory pipe. Data flows from app_ through
// the connection handler to server_ and back, and a test drives both outer ends from one
// coroutine.
class TcpConnectionTest : public vesk::test::AsyncTest {
 public:
  TcpConnectionTest() {
    auto slot = std::make_shared<ResolverSlot>();
    slot->store(std::make_shared<test::FakeResolver>());
    TunnelOptions options;
    options.resolver = slot;
    // The lambda is not itself a coroutine: it passes the metadata and the fixture pointer on as
    // arguments, which the static function's coroutine frame then holds.
    options.process_lookup = [this](common::Metadata m) -> asio::awaitable<std::optional<common::Metadata>> {
      return lookup_process(std::move(m), this);
    };
    tunnel_ = Tunnel::create(std::move(options));
    auto adapter = std::make_unique<PipeAdapter>();
    // The raw pointer has to be taken before ownership moves into the proxy on the next line.
    adapter_ = adapter.get();
    outbound_ = std::make_shared<common::PlainProxy>(std::move(adapter));
    // Needs outbound_ to be set already, because install puts it in the registry that the rules
    // refer to.
    install({"MATCH,pipe"});
    auto pair = make_pipe(PipeOptions{}, PipeOptions{});
    adapter_->remote_end = std::move(pair.a);
    server_ = std::move(pair.b);
  }

  // Returns the metadata unchanged, so a process rule still finds no process name. With the flag
  // set, the reload happens inside this call, after routing has begun and before the connection is
  // registered.
  static asio::awaitable<std::optional<common::Metadata>> lookup_process(common::Metadata m, TcpConnectionTest* t) {
    // Stands for a cold reload that lands while the connection is routed.
    if (t->reload_during_routing_) t->tunnel_->cold_reload(t->tunnel_->current_routing(), common::Mode::Rule);
    co_return m;
  }

  // The registry holds the single outbound under its own name, "pipe", so that is the target the
  // rules have to use.
  void install(std::initializer_list<const char*> rules) {
    tunnel_->update_routing(test::registry_of({outbound_}), tcp_connection_rule_list(rules), nullptr);
  }

  // connect runs handle_tcp_connection for a client pipe beside `peer`
  // (which gets the application's end) and waits for both.
  void connect(std::function<asio::awaitable<void>(common::ProxyStream&)> peer, Bytes prefix = {},
               PipeOptions to_client = {}) {
    auto client = make_pipe(PipeOptions{}, to_client);
    // The application's end is stored in the fixture rather than in the coroutine, so peers can
    // reach it through the fixture pointer.
    app_ = std::move(client.a);
    // Everything the coroutine needs comes in as parameters, which live in its frame across
    // suspensions, whereas captures would live in the lambda object.
    auto both = [](TcpConnectionTest* t, common::BoxedStream tunnel_end, Bytes prefix,
                   std::function<asio::awaitable<void>(common::ProxyStream&)> peer) -> asio::awaitable<void> {
      // The handler and the peer have to run concurrently: the handler waits for bytes and closes
      // that the peer produces, and the peer waits for what the handler relays.
      auto both = common::all(
          handle_tcp_connection(t->tunnel_, http_connection(), std::move(tunnel_end), std::move(prefix)),
          peer(*t->app_));
      auto ended = co_await std::move(both);
      auto& [connection, at_peer] = ended.outcomes;
      vesk::test::take(connection);
      vesk::test::take(at_peer);
    };
    run(both(this, std::move(client.b), std::move(prefix), std::move(peer)));
  }

  TunnelPtr tunnel_;
  // Not owned; the adapter belongs to the proxy in outbound_ and stays valid as long as that does.
  PipeAdapter* adapter_ = nullptr;
  common::OutboundProxyPtr outbound_;
  std::unique_ptr<vesk::test::PipeStream> server_;
  std::unique_ptr<vesk::test::PipeStream> app_;
  // Read by lookup_process, so it takes effect only when routing asks for the process, as a
  // process rule makes it do.
  bool reload_during_routing_ = false;
};

// Overwrites the target only after the stream has ended, so a test sees either the complete data
// or its initial value.
asio::awaitable<void> read_until_end(common::ProxyStream& s, Bytes* into) {
  auto r = vesk::test::read_to_end(s);
  *into = co_await std::move(r);
}

TEST_F(TcpConnectionTest, RelaysAfterThePrefixWhichCountsAsUpload) {
  vesk::test::LogCapture logs("debug");
  const Bytes prefix = pattern_bytes(300, 1);
  const Bytes reply = pattern_bytes(5000, 2);
  Bytes at_server;
  Bytes at_app;
  std::uint64_t upload_after_prefix = 0;
  std::size_t live_records = 0;
  const auto start = Clock::now();

  auto peer = [](TcpConnectionTest* t, Bytes* at_server, Bytes* at_app, std::uint64_t* upload, std::size_t* live,
                 Bytes reply) -> asio::awaitable<void> {
    // The server takes the prefix, with no client data behind it yet.
    auto r = vesk::test::read_exact(*t->server_, 300);
    *at_server = co_await std::move(r);
    // The server already has the prefix but nobody has closed anything, so the connection's record
    // must still be in the table.
    const auto records = t->tunnel_->statistics()->connections();
    *live = records.size();
    // The application has sent nothing of its own at this point, so these 300 bytes can come only
    // from the prefix.
    if (!records.empty()) *upload = records[0]->counters->upload;
    auto w = vesk::test::write_all(*t->server_, reply);
    co_await std::move(w);
    // Ending the server's direction is what lets the application's read finish; without it the
    // read below would wait for more data.
    auto sd = t->server_->shutdown();
    co_await std::move(sd);
    // The application reads the reply to its end, then closes its side.
    auto all = read_until_end(*t->app_, at_app);
    co_await std::move(all);
    // Closing the second direction lets the relay complete, and with it the handler that the
    // fixture is waiting for.
    auto close = t->app_->shutdown();
    co_await std::move(close);
  };
  connect([&](common::ProxyStream&) { return peer(this, &at_server, &at_app, &upload_after_prefix, &live_records, reply); },
          prefix);

  EXPECT_EQ(at_server, prefix);
  EXPECT_EQ(at_app, reply);
  EXPECT_EQ(live_records, 1u);
  EXPECT_EQ(upload_after_prefix, 300u);
  EXPECT_EQ(tunnel_->statistics()->connection_count(), 0u);
  EXPECT_EQ(tunnel_->statistics()->upload_total(), 300u);
  EXPECT_EQ(tunnel_->statistics()->download_total(), reply.size());
  // The dial ran under a fresh five-second deadline.
  ASSERT_TRUE(adapter_->deadline_seen);
  // The dial began somewhere between start and now, so its deadline must lie between those two
  // times, each moved forward by kDialDeadline.
  EXPECT_GE(*adapter_->deadline_seen, start + kDialDeadline);
  EXPECT_LE(*adapter_->deadline_seen, Clock::now() + kDialDeadline);
  EXPECT_TRUE(logs.contains("INFO vesk_tunnel::relay: 127.0.0.1:40000 --> 192.0.2.1:80 match MATCH() using pipe"))
      << ::testing::PrintToString(logs.events());
  // The relay's own amounts: the prefix went before it.
  EXPECT_TRUE(logs.contains("HTTP 192.0.2.1:80 relay closed: up=0 down=5000"))
      << ::testing::PrintToString(logs.events());
}

// Reads and discards until the stream ends, so returning at all shows that the tunnel closed the
// application's side.
asio::awaitable<void> drain(common::ProxyStream& s) {
  auto r = vesk::test::read_to_end(s);
  co_await std::move(r);
}

// Covers a failure at each stage in turn: the dial, the prefix write and the relay. The first two
// are expected at WARN and the relay error at DEBUG, which is why the capture runs at debug level.
TEST_F(TcpConnectionTest, FailuresAreLoggedAndTheRecordGoes) {
  struct Case {
    const char* name;
    PipeAdapter::Mode mode;
    // Applies to the direction from tunnel to remote. With a limit of 0, the fault strikes before
    // the first of the three prefix bytes gets through.
    std::optional<PipeFault> to_remote;
    // Makes the server read the whole prefix and then reset, which moves the failure out of the
    // prefix write and into the relay.
    bool reset_after_prefix;
    const char* line;
  };
  const Case cases[] = {
      {"dial fails", PipeAdapter::Mode::Fail, std::nullopt, false,
       "WARN vesk_tunnel::relay: HTTP 192.0.2.1:80 dial error: Proxy error: fake"},
      {"remote takes no prefix byte", PipeAdapter::Mode::Hand, PipeFault::write_zero_after(0), false,
       "WARN vesk_tunnel::relay: HTTP 192.0.2.1:80 prefix write error: write zero bytes to writer"},
      {"remote resets during the prefix", PipeAdapter::Mode::Hand, PipeFault::reset_after(0), false,
       "WARN vesk_tunnel::relay: HTTP 192.0.2.1:80 prefix write error: connection reset"},
      {"remote resets during the relay", PipeAdapter::Mode::Hand, std::nullopt, true,
       "DEBUG vesk_tunnel::relay: HTTP 192.0.2.1:80 relay error: connection reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pipe is needed for each case, since the previous stream was either moved out by a
    // dial or left unused by a failed one.
    auto pair = make_pipe(PipeOptions{.fault = c.to_remote});
    adapter_->remote_end = std::move(pair.a);
    server_ = std::move(pair.b);
    adapter_->mode = c.mode;
    // Created inside the loop so that a line logged by an earlier case cannot satisfy this one.
    vesk::test::LogCapture logs("debug");
    auto peer = [](TcpConnectionTest* t, bool reset) -> asio::awaitable<void> {
      if (reset) {
        // Waiting for all three prefix bytes fixes the order; an earlier reset could surface as a
        // prefix write error instead.
        auto r = vesk::test::read_exact(*t->server_, 3);
        co_await std::move(r);
        t->server_->reset();
      }
      // The application sees its connection closed, with no reply.
      auto d = drain(*t->app_);
      co_await std::move(d);
    };
    connect([&](common::ProxyStream&) { return peer(this, c.reset_after_prefix); }, Bytes{1, 2, 3});
    EXPECT_TRUE(logs.contains(c.line)) << ::testing::PrintToString(logs.events());
    EXPECT_EQ(tunnel_->statistics()->connection_count(), 0u);
  }
}

TEST_F(TcpConnectionTest, RefusedRegistrationDialsNothing) {
  // The process rule comes first so that routing needs a lookup, and that lookup triggers the
  // reload. The metadata comes back without a process name, so the MATCH rule is the one left to
  // apply.
  install({"PROCESS-NAME,curl,pipe", "MATCH,pipe"});
  reload_during_routing_ = true;
  vesk::test::LogCapture logs("debug");
  connect([&](common::ProxyStream& app) { return drain(app); });
  // Zero dials shows that registration comes before the dial and that a refusal stops the
  // connection there.
  EXPECT_EQ(adapter_->dials, 0);
  EXPECT_TRUE(logs.contains("TCP routing setup invalidated by cold reload"));
  EXPECT_EQ(tunnel_->statistics()->connection_count(), 0u);
}

// Signals the connection at two different stages and through both ways of removing a record. A
// deliberate close is not a failure, so none of the usual dial or relay end lines may appear.
TEST_F(TcpConnectionTest, CloseSignalEndsTheDialOrTheRelaySilently) {
  struct Case {
    const char* name;
    PipeAdapter::Mode mode;
    bool close_all;  // else the record is removed by its id
  };
  const Case cases[] = {
      {"mid-dial, by id", PipeAdapter::Mode::Hang, false},
      {"mid-relay, by close-all", PipeAdapter::Mode::Hand, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = make_pipe();
    adapter_->remote_end = std::move(pair.a);
    server_ = std::move(pair.b);
    adapter_->mode = c.mode;
    // A new event for each case keeps an earlier dial from being taken for the start of this one.
    adapter_->dial_started = std::make_shared<common::Event>();
    vesk::test::LogCapture logs("debug");
    auto peer = [](TcpConnectionTest* t, bool close_all) -> asio::awaitable<void> {
      if (close_all) {
        // Both sides idle in the relay once the prefix is through.
        auto r = vesk::test::read_exact(*t->server_, 3);
        co_await std::move(r);
        // The server holds the prefix by now, so the signal arrives after the dial and the prefix
        // write are over.
        t->tunnel_->statistics()->close_all_connections();
      } else {
        auto started = t->adapter_->dial_started;
        auto w = started->wait();
        // Removing the record any earlier could end the connection before its dial, and the
        // cancellation path would go untested.
        co_await std::move(w);
        const auto records = t->tunnel_->statistics()->connections();
        // Looking up the ID in the table avoids passing it out of the handler; the size check
        // keeps the index valid if the record is missing.
        if (records.size() == 1) t->tunnel_->statistics()->remove_connection(records[0]->id);
      }
      auto d = drain(*t->app_);
      co_await std::move(d);
    };
    connect([&](common::ProxyStream&) { return peer(this, c.close_all); }, Bytes{1, 2, 3});
    EXPECT_EQ(tunnel_->statistics()->connection_count(), 0u);
    if (c.mode == PipeAdapter::Mode::Hang) {
      // Shows that the cancellation reached the wait inside the dial, rather than the handler
      // merely leaving the dial behind.
      EXPECT_TRUE(adapter_->dial_cancelled);
    }
    for (const auto& line : logs.events()) {
      EXPECT_EQ(line.find("dial error"), std::string::npos) << line;
      EXPECT_EQ(line.find("relay closed"), std::string::npos) << line;
      EXPECT_EQ(line.find("relay error"), std::string::npos) << line;
    }
    // Checked only after a successful dial: in the hanging case the adapter still holds the
    // tunnel's end, so the server's read would have no end to reach.
    if (c.mode == PipeAdapter::Mode::Hand) {
      // The remote saw its stream closed too.
      Bytes rest;
      run(read_until_end(*server_, &rest));
      // The peer already consumed the three prefix bytes, so nothing but the end of the stream
      // remains.
      EXPECT_TRUE(rest.empty());
    }
  }
}

}  // namespace
}  // namespace vesk::tunnel
