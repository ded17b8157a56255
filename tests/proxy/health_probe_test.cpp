// The health probe: test URL and expected-status reading, the request
// bytes, the status-line judgement, and whole probes through scripted
// outbounds (what is recorded, the process-wide permit limit, cancellation,
// bounded member probing).
#include "proxy/group/health_probe.hpp"

#include <array>
#include <numeric>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "common/async/notify.hpp"
#include "common/async/task.hpp"
#include "group_fakes.hpp"
#include "support/async_test.hpp"

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::member;
using test::reply_with;

// Each row pairs a URL with its parts, or with nullopt when it is refused. The port defaults from
// the scheme, 80 or 443. The scheme match is case-sensitive, a fragment stays in the path, and
// text between the closing bracket and the path is dropped, so "[::1]junk" still gives port 443. A
// port must be a number that fits 16 bits: 65536 and an empty port after the colon both fail.
TEST(SplitTestUrl, Cases) {
  struct Case {
    const char* url;
    std::optional<TestUrl> want;
  };
  const Case cases[] = {
      {"https://example.com", TestUrl{"example.com", "/", 443, true}},
      {"http://example.com", TestUrl{"example.com", "/", 80, false}},
      {"http://example.com:8080/a?b", TestUrl{"example.com", "/a?b", 8080, false}},
      {"http://h/p#frag", TestUrl{"h", "/p#frag", 80, false}},
      {"https://[::1]:8080/x", TestUrl{"::1", "/x", 8080, true}},
      {"https://[::1]junk/x", TestUrl{"::1", "/x", 443, true}},
      {"http://caf\xc3\xa9.test/", TestUrl{"caf\xc3\xa9.test", "/", 80, false}},
      {"https://[::1/x", std::nullopt},
      {"ftp://example.com/", std::nullopt},
      {"HTTP://example.com/", std::nullopt},
      {"http:///path", std::nullopt},
      {"http://", std::nullopt},
      {"http://exa mple.com/", std::nullopt},
      {"http://example.com/a b", std::nullopt},
      {"http://example.com/\x7f", std::nullopt},
      {"http://example.com:http/", std::nullopt},
      {"http://example.com:65536/", std::nullopt},
      {"http://example.com:/", std::nullopt},
      {"http://user:pw@example.com/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(split_test_url(c.url), c.want);
  }
}

// The text ends up as a probe's failure message, so the user, password and query are cut out while
// the scheme, host and path remain for diagnosis. A URL with none of those parts comes back
// unchanged.
TEST(SplitTestUrl, InvalidUrlTextDropsUserinfoAndQuery) {
  EXPECT_EQ(invalid_url_text("http://user:pw@example.com/p?token=abc"), "invalid url: http://example.com/p");
  EXPECT_EQ(invalid_url_text("ftp://x/"), "invalid url: ftp://x/");
}

// No text, an empty text and a blank text all give the default 200-299. Separators without a code
// are an error instead, as ", ,": empty pieces are skipped, but at least one range must remain. "
// 200 - 204 ,,  " therefore parses to the single range 200-204.
TEST(ParseExpectedStatus, Cases) {
  using R = ExpectedStatus::Range;
  struct Case {
    std::optional<const char*> text;
    std::vector<R> ranges;  // empty: fails with `error`
    const char* error = "";
  };
  const Case cases[] = {
      {std::nullopt, {{200, 299}}},
      {"", {{200, 299}}},
      {"  \t", {{200, 299}}},
      {"204", {{204, 204}}},
      {"200-299, 301", {{200, 299}, {301, 301}}},
      {" 200 - 204 ,,  ", {{200, 204}}},
      {"300-200", {}, "expected: inverted range 300-200"},
      {", ,", {}, "expected: empty"},
      {"ok", {}, "expected: bad code ok"},
      {"200-x", {}, "expected: bad range 200-x"},
      {"-5", {}, "expected: bad range -5"},
      {"70000", {}, "expected: bad code 70000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(none)"));
    // The optional is rebuilt by hand so that an absent text stays absent and does not turn into
    // an empty string; the first two rows test these separately.
    auto got = parse_expected_status(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt);
    // An empty range list marks a row that must fail, so a row that should succeed has to name at
    // least one range.
    if (c.ranges.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->ranges(), c.ranges);
    }
  }
  auto e = parse_expected_status("200-299, 301");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->matches(200));
  EXPECT_TRUE(e->matches(301));
  EXPECT_FALSE(e->matches(300));
  // 204 - 5 is 199, just below the first range. The 300 above falls in the gap between 299 and
  // 301, so the two check that ranges are inclusive but not joined together.
  EXPECT_FALSE(e->matches(204 - 5));
}

// Formats into a buffer of the same capacity that a probe request is limited to. A request that
// does not fit gives no length, which is turned into a marker text so that callers can compare
// plain strings.
std::string request_for(const TestUrl& u) {
  std::array<char, kProbeRequestCapacity> buf;
  auto n = format_probe_request(u, buf);
  return n ? std::string(buf.data(), *n) : "(too large)";
}

// The Host line carries the port unless it is the default of the URL's own scheme: 443 is left out
// with TLS but written without it, and 80 the other way round. An IPv6 host is written without
// brackets.
TEST(ProbeRequest, ExactBytes) {
  constexpr const char* kTail = "\r\nUser-Agent: tarvo.orvin/0.22.0\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  struct Case {
    TestUrl url;
    std::string host_line;
  };
  const Case cases[] = {
      {{"example.com", "/generate_204", 80, false}, "example.com"},
      {{"example.com", "/", 443, false}, "example.com:443"},
      {{"example.com", "/", 443, true}, "example.com"},
      {{"example.com", "/", 80, true}, "example.com:80"},
      {{"::1", "/", 8080, false}, "::1:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host_line);
    EXPECT_EQ(request_for(c.url), "GET " + c.url.path + " HTTP/1.1\r\nHost: " + c.host_line + kTail);
  }
  // 512 bytes exactly still fit; one more does not.
  const std::size_t fixed = request_for({"h", "", 80, false}).size();
  // `fixed` is the size with an empty path, 90 bytes here, so a path of 512 - 90 = 422 bytes fills
  // the buffer to the last byte. Deriving it keeps the check valid when the fixed header text
  // changes length.
  EXPECT_EQ(request_for({"h", std::string(kProbeRequestCapacity - fixed, 'a'), 80, false}).size(),
            kProbeRequestCapacity);
  EXPECT_EQ(request_for({"h", std::string(kProbeRequestCapacity - fixed + 1, 'a'), 80, false}), "(too large)");
}

// Feeds bytes until the buffer reports a complete line, which happens at the line end or when the
// buffer is full; later bytes are not pushed. Input that runs out first gets its own marker, so it
// can't be confused with an error from the judgement.
std::expected<std::uint16_t, std::string> judge_bytes(std::string_view bytes, const ExpectedStatus& e = {}) {
  auto buf = std::make_unique<StatusLineBuffer>();
  for (char c : bytes)
    if (buf->push(static_cast<std::uint8_t>(c))) break;
  if (!buf->complete()) return std::unexpected(std::string("(incomplete)"));
  return judge_status_line(buf->line(), e);
}

// The line is judged with its CR LF still attached, which is why error texts end in an escaped
// \r\n. Control bytes are escaped too, so a hostile banner can't reach a log or terminal raw. Of
// 2000 bytes without a line end, the first 1024 are judged.
TEST(StatusLine, Judgement) {
  struct Case {
    std::string bytes;
    std::expected<std::uint16_t, std::string> want;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nrest", 200},
      {"HTTP/1.0\t299\r\n", 299},
      {"HTTP/1.1 204 No Content\r\n", 204},
      {"HTTP/1.1 404 Not Found\r\n", std::unexpected("unexpected status 404")},
      {"HTTP/1.1 200 OK", std::unexpected("(incomplete)")},
      {"HTTP/1.1\r\n", std::unexpected("missing status code: HTTP/1.1\\r\\n")},
      {"SSH-2.0\x1b[31m x\r\n", std::unexpected("malformed status line: SSH-2.0\\x1b[31m x\\r\\n")},
      {"\r\n", std::unexpected("malformed status line: \\r\\n")},
      {"HTTP/1.1 2x0\r\n", std::unexpected("bad status code: 2x0")},
      {"HTTP/1.1 \xff\r\n", std::unexpected("status line not utf-8")},
      // A line that fills the buffer is judged as it stands.
      {"HTTP/1.1 200 " + std::string(2000, 'a'), 200},
      {std::string(2000, 'a'), std::unexpected("malformed status line: " + std::string(1024, 'a'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    EXPECT_EQ(judge_bytes(c.bytes), c.want);
  }
  // The rows above use the default 200-299. With an explicit 204 the same 200 reply is refused, so
  // the given ranges replace the default and do not add to it.
  auto only204 = parse_expected_status("204");
  EXPECT_EQ(judge_bytes("HTTP/1.1 204 No Content\r\n", *only204), 204);
  EXPECT_EQ(judge_bytes("HTTP/1.1 200 OK\r\n", *only204), std::unexpected("unexpected status 200"));
}

// A recorded delay of 0 means dead, so a fast success is raised to 1. The upper end is the 16-bit
// maximum: 70 s is 70000 ms and becomes 65535 instead of wrapping round to 4464.
TEST(ProbeDelay, ClampedToOneThrough65535) {
  EXPECT_EQ(delay_millis(400us), 1);
  EXPECT_EQ(delay_millis(0ns), 1);
  EXPECT_EQ(delay_millis(1999ms), 1999);
  EXPECT_EQ(delay_millis(70s), 65535);
}

// Runs one probe to its end on the fixture's io context and hands back the outcome. The member
// stays with the test, which then reads what the probe recorded on it.
class Probe : public vesk::test::AsyncTest {
 protected:
  ProbeOutcome probe(const test::Member& m, std::string url, std::optional<std::string> expected = std::nullopt,
                     std::chrono::steady_clock::duration timeout = 5s) {
    return run(url_delay_probe(m.proxy, std::move(url), std::move(expected), timeout));
  }
};

// Every outcome leaves exactly one history entry: the measured delay on success, 0 on failure.
// That includes an unusable URL or expectation, which also marks the member dead.
TEST_F(Probe, RecordsDelayOrZero) {
  struct Case {
    const char* name;
    std::string reply;
    const char* url;
    std::optional<std::string> expected;
    std::string failure;  // empty: success
  };
  const Case cases[] = {
      {"default expectation", "HTTP/1.1 200 OK\r\n\r\n", "http://h/", std::nullopt, ""},
      {"204 passes the default", "HTTP/1.1 204 No Content\r\n\r\n", "http://h/", std::nullopt, ""},
      {"200 fails 204", "HTTP/1.1 200 OK\r\n\r\n", "http://h/", "204", "unexpected status 200"},
      {"204 passes 204", "HTTP/1.1 204 No Content\r\n\r\n", "http://h/", "204", ""},
      {"eof", "HTTP/1.1 200", "http://h/", std::nullopt, "eof before status line"},
      {"invalid url", "", "http://user:secret@h/?k=v", std::nullopt, "invalid url: http://h/"},
      {"bad expectation", "", "http://h/", "x", "expected: bad code x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = member("m");
    // The scripted peer has already closed after its reply, so "HTTP/1.1 200" without a line end
    // is reported as an early end of stream and does not wait for the timeout.
    m.adapter->on_dial = reply_with(c.reply);
    auto out = probe(m, c.url, c.expected);
    const auto history = m.proxy->delay_history();
    ASSERT_EQ(history.size(), 1u);
    if (c.failure.empty()) {
      EXPECT_TRUE(out.ok()) << out.failure;
      EXPECT_GE(out.delay, 1);
      EXPECT_EQ(history[0].delay, out.delay);
      EXPECT_TRUE(m.proxy->alive());
    } else {
      EXPECT_EQ(out.kind, ProbeOutcome::Kind::Failure);
      EXPECT_EQ(out.failure, c.failure);
      EXPECT_EQ(history[0].delay, 0);
      EXPECT_FALSE(m.proxy->alive());
    }
  }
}

TEST_F(Probe, SendsTheRequestAndDialsAsTunnel) {
  auto m = member("m");
  auto sent = std::make_shared<std::string>();
  m.adapter->on_dial = reply_with("HTTP/1.1 204 x\r\n", sent);
  EXPECT_TRUE(probe(m, "http://[::1]:8080/generate_204", "204").ok());
  EXPECT_EQ(*sent,
            "GET /generate_204 HTTP/1.1\r\nHost: ::1:8080\r\nUser-Agent: tarvo.orvin/0.22.0\r\nAccept: */*\r\n"
            "Connection: close\r\n\r\n");
  // The adapter notes the metadata before it calls on_dial, so this is what the probe asked for.
  ASSERT_EQ(m.adapter->seen.size(), 1u);
  const auto& md = m.adapter->seen[0];
  EXPECT_EQ(md.type, common::InboundType::Tunnel);
  EXPECT_EQ(md.host.view(), "::1");
  EXPECT_EQ(md.destinationPort, 8080);
  // A literal address travels as host text without brackets; the probe leaves the IP field unset.
  EXPECT_FALSE(md.destinationIP);
}

TEST_F(Probe, DialFailureAndTimeout) {
  auto m = member("m");
  m.adapter->fail = common::ProxyError::proxy("boom");
  auto out = probe(m, "http://h/");
  EXPECT_EQ(out.failure, "dial: Proxy error: boom");

  auto slow = member("slow");
  // This dial would take an hour, so only the 20 ms probe timeout below can end it.
  slow.adapter->on_dial = [](const common::Metadata&)
      -> asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(asio::use_awaitable);
    co_return std::unexpected(common::ProxyError::proxy("late"));
  };
  // The member starts alive with a delay of 40, so the 0 and the dead state checked below must
  // come from the timed-out probe.
  slow.measured(40);
  auto timed_out = probe(slow, "http://h/", std::nullopt, 20ms);
  EXPECT_EQ(timed_out.kind, ProbeOutcome::Kind::Timeout);
  EXPECT_EQ(slow.proxy->last_delay(), 0);
  EXPECT_FALSE(slow.proxy->alive());
}

// A gate the scripted dials wait on, counting how many wait at once.
struct DialGate {
  int in_flight = 0;
  int peak = 0;
  int entered = 0;
  common::Notify open;
  common::Notify arrived;

  test::DialFn dial() {
    // The returned dial captures `this`, so the gate must outlive every dial that waits on it.
    return [this](const common::Metadata&)
               -> asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> {
      ++entered;
      // The count is raised before it is compared, so the peak includes the dial that is just
      // arriving.
      peak = std::max(peak, ++in_flight);
      arrived.notify_one();
      co_await open.notified();
      --in_flight;
      open.notify_one();  // let the next waiter through
      co_return std::unexpected(common::ProxyError::proxy("closed"));
    };
  }
};

TEST_F(Probe, FortyProbesAtOnceDialAtMostThirtyTwo) {
  DialGate gate;
  auto m = member("m");
  m.adapter->on_dial = gate.dial();
  std::vector<common::TaskHandle<ProbeOutcome>> probes;
  // The one-hour timeout keeps the held probes from ending by themselves while the gate is shut.
  for (int i = 0; i < 40; ++i) probes.push_back(common::spawn(io_.get_executor(), url_delay_probe(m.proxy, "http://h/", std::nullopt, 1h)));
  // Run until no more dials can start.
  while (io_.poll() > 0) {
  }
  // The other eight probes are waiting for a permit and have not reached the adapter.
  EXPECT_EQ(gate.entered, 32);
  EXPECT_EQ(gate.peak, 32);
  // One signal is enough: each released dial passes it on before it returns, and each finished
  // probe frees its permit for one of the eight still queued.
  gate.open.notify_one();
  for (auto& p : probes) {
    auto r = run(p.join());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->failure, "dial: Proxy error: closed");
  }
  EXPECT_EQ(gate.entered, 40);
  EXPECT_EQ(gate.peak, 32);
  EXPECT_EQ(m.proxy->delay_history().size(), 10u);  // the record keeps its limit
}

TEST_F(Probe, CancelledWhileWaitingForAPermitRecordsNothing) {
  DialGate gate;
  auto busy = member("busy");
  busy.adapter->on_dial = gate.dial();
  std::vector<common::TaskHandle<ProbeOutcome>> holders;
  // Takes every permit with probes of another member. The limit is shared across members, so the
  // probe queued next has to wait although its own member is idle.
  for (std::size_t i = 0; i < kProbePermits; ++i)
    holders.push_back(common::spawn(io_.get_executor(), url_delay_probe(busy.proxy, "http://h/", std::nullopt, 1h)));
  auto waiting = member("waiting");
  auto queued = common::spawn(io_.get_executor(), url_delay_probe(waiting.proxy, "http://h/", std::nullopt, 1h));
  while (io_.poll() > 0) {
  }
  queued.abort();
  auto r = run(queued.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  // Cancellation says nothing about the member's health. A recorded 0 would have marked it dead,
  // so the history must stay empty.
  EXPECT_TRUE(waiting.proxy->delay_history().empty());
  EXPECT_EQ(waiting.adapter->dials, 0);
  // The holders have to finish before the test returns: their dials refer to the local gate, and
  // their permits come from the process-wide pool that later tests draw on.
  gate.open.notify_one();
  for (auto& h : holders) (void)run(h.join());
}

TEST_F(Probe, ProbeMembersKeepsItsLimitAndYieldsInCompletionOrder) {
  // Each member's dial waits for its own gate; the test opens them in an
  // order of its choosing.
  constexpr int kMembers = 25;
  std::vector<test::Member> ms;
  std::vector<std::unique_ptr<common::Notify>> gates;
  std::vector<int> started;
  int in_flight = 0, peak = 0;
  std::vector<NamedMember> named;
  for (int i = 0; i < kMembers; ++i) {
    auto m = member("m" + std::to_string(i));
    gates.push_back(std::make_unique<common::Notify>());
    // The dial refers to the test's counters and gates but copies `i`, which changes with each
    // turn of the loop.
    m.adapter->on_dial = [&, i](const common::Metadata& md)
        -> asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> {
      started.push_back(i);
      peak = std::max(peak, ++in_flight);
      co_await gates[static_cast<std::size_t>(i)]->notified();
      --in_flight;
      // Odd members fail at the dial and even ones answer 204, so both kinds of result pass
      // through the same ordering check.
      if (i % 2) co_return std::unexpected(common::ProxyError::proxy("odd"));
      co_return co_await reply_with("HTTP/1.1 204 x\r\n")(md);
    };
    named.emplace_back(m.proxy->name(), m.proxy);
    ms.push_back(std::move(m));
  }
  auto task = common::spawn(io_.get_executor(),
                            probe_members(named, "http://h/generate_204", common::ShortText("204"), 5s, 10));
  // Runs everything that is ready without waiting for timers. A stopped io context would run
  // nothing, so it is restarted first.
  const auto settle = [&] {
    io_.restart();
    while (io_.poll() > 0) {
    }
  };
  settle();
  EXPECT_EQ(started.size(), 10u);
  // Open m9 first, then the rest in list order.
  std::vector<int> order = {9};
  for (int i = 0; i < kMembers; ++i)
    if (i != 9) order.push_back(i);
  // Settling after each gate lets that member's result come out before the next gate opens, which
  // makes the completion order equal to `order`. Each finish also starts one more dial: opening m9
  // starts m10, then m0 starts m11, so every gate has its dial waiting by the time it is opened.
  for (int i : order) {
    gates[static_cast<std::size_t>(i)]->notify_one();
    settle();
  }
  auto results = run(task.join());
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), static_cast<std::size_t>(kMembers));
  EXPECT_EQ(peak, 10);
  std::vector<std::string> got, want;
  int ok = 0;
  for (const auto& [name, out] : *results) {
    got.push_back(name);
    ok += out.ok();
  }
  for (int i : order) want.push_back("m" + std::to_string(i));
  EXPECT_EQ(got, want);
  // Of the indexes 0 to 24, 13 are even and succeed; the 12 odd ones fail.
  EXPECT_EQ(ok, 13);
  // Started in list order, the eleventh only once one had ended.
  std::vector<int> in_list_order(kMembers);
  std::iota(in_list_order.begin(), in_list_order.end(), 0);
  EXPECT_EQ(started, in_list_order);
  for (const auto& m : ms) EXPECT_EQ(m.proxy->delay_history().size(), 1u) << m.proxy->name();
}

}  // namespace
}  // namespace vesk::proxy
