/*
 * Measures how long a test request takes through an outbound and records the result in that
 * outbound's health. url_delay_probe takes a permit, parses the URL and the expected status, then
 * runs http_probe_exchange under a time-out; that dials, adds TLS when the URL asks for it, and
 * leaves the request and the status line to exchange_over. Errors travel up as text and end in one
 * ProbeOutcome. probe_members runs many such probes as spawned tasks that hand their results back
 * through a queue under a mutex.
 */
#include "proxy/group/health_probe.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/async/exception_info.hpp"
#include "common/async/notify.hpp"
#include "common/async/task.hpp"
#include "common/async/timeout.hpp"
#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/stream/stream_io.hpp"
#include "transport/tls_layer.hpp"

#include "common/asio_frame_warning.hpp"

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kHealthProbeLogTarget = "vesk_proxy::health";
// The largest value a 16-bit delay can hold, so the narrowing cast in delay_millis loses nothing.
constexpr std::uint16_t kMaxDelay = 65535;

// Formats a time-out as a duration display ("5s", "1.5s", "250ms").
std::string fmt_timeout(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // Fractions of a millisecond are already cut off here, and zero takes this branch too, giving
  // "0s".
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms >= 1000) return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
  return fmt::format("{}ms", ms);
}

asio::awaitable<std::expected<void, std::string>> exchange_over(common::ProxyStream& stream, const TestUrl& url,
                                                                const ExpectedStatus& expected) {
  std::array<char, kProbeRequestCapacity> request;
  const auto len = format_probe_request(url, request);
  if (!len) co_return std::unexpected(std::string("request too large for buffer"));
  try {
    co_await common::write_all(stream, asio::buffer(request.data(), *len));
  } catch (const common::IoError& e) {
    co_return std::unexpected(fmt::format("write: {}", e.message()));
  }
  try {
    // A buffering stream may still hold the request; unflushed, the server would have nothing to
    // answer and the read below would wait until the time-out.
    co_await stream.flush();
  } catch (const common::IoError& e) {
    co_return std::unexpected(fmt::format("flush: {}", e.message()));
  }
  // One byte at a time: nothing after the status line is consumed.
  auto line = std::make_unique<StatusLineBuffer>();
  for (;;) {
    std::uint8_t byte = 0;
    std::size_t n = 0;
    try {
      n = co_await stream.read(asio::buffer(&byte, 1));
    } catch (const common::IoError& e) {
      co_return std::unexpected(fmt::format("read: {}", e.message()));
    }
    if (n == 0) co_return std::unexpected(std::string("eof before status line"));
    // push reports when the line is finished, which ends the loop. A stream that ends earlier is a
    // failure, even if part of the line has arrived.
    if (line->push(byte)) break;
  }
  auto status = judge_status_line(line->line(), expected);
  if (!status) co_return std::unexpected(std::move(status.error()));
  VESK_LOG_FIELDS(common::log::Level::Trace, kHealthProbeLogTarget, "url_test: received status",
                  {"status", std::to_string(*status)});
  co_return std::expected<void, std::string>{};
}

}  // namespace

common::Semaphore& probe_semaphore() {
  static common::Semaphore sem(kProbePermits);
  return sem;
}

std::uint16_t delay_millis(Clock::duration elapsed) noexcept {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // The lower bound keeps a success apart from a failure, which records 0: an elapsed 0.4 ms gives
  // 1, and 70000 ms gives 65535.
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(ms, 1, kMaxDelay));
}

asio::awaitable<std::expected<void, std::string>> http_probe_exchange(common::OutboundProxyPtr outbound, TestUrl url,
                                                                      ExpectedStatus expected, ProbeOptions options) {
  common::Metadata md;
  md.network = common::Network::Tcp;
  md.type = common::InboundType::Tunnel;
  md.host = common::ShortText(url.host);
  md.destinationPort = url.port;
  common::DialContext ctx;
  auto dialed = co_await outbound->dial_tcp(md, ctx);
  if (!dialed) co_return std::unexpected(fmt::format("dial: {}", dialed.error().to_string()));
  // The dialled stream stays in this coroutine's frame, so the reference passed to exchange_over
  // holds until the exchange ends.
  if (!url.tls) co_return co_await exchange_over(**dialed, url, expected);

  transport::TlsConfig config(url.host);
  config.additional_roots = std::move(options.additional_roots);
  auto layer = transport::build_tls_layer(config);
  if (!layer) co_return std::unexpected(fmt::format("tls sni: {}", layer.error().display()));
  // The dialled stream moves into the TLS layer here; from now on only tls may be used to talk to
  // the server.
  auto tls = co_await (*layer)->connect(common::BoxedStream(std::move(*dialed)));
  if (!tls) co_return std::unexpected(fmt::format("tls: {}", tls.error().display()));
  co_return co_await exchange_over(**tls, url, expected);
}

asio::awaitable<ProbeOutcome> url_delay_probe(common::OutboundProxyPtr outbound, std::string test_url,
                                              std::optional<std::string> expected_status, Clock::duration timeout,
                                              ProbeOptions options) {
  // The permit stays in scope until the coroutine ends, so it covers the exchange and the
  // recording alike.
  auto permit = co_await probe_semaphore().acquire();
  if (!permit) {
    VESK_ERROR(kHealthProbeLogTarget, "global delay probe semaphore is never closed");
    std::abort();
  }
  ProbeOutcome outcome;
  // Both inputs are parsed before the clock starts. A bad URL or status ends without a dial, yet
  // still records a delay of 0 below.
  auto url = split_test_url(test_url);
  auto expected = parse_expected_status(expected_status);
  if (!url) {
    outcome.failure = invalid_url_text(test_url);
  } else if (!expected) {
    outcome.failure = std::move(expected.error());
  } else {
    if (options.additional_roots.empty() && probe_test_roots != nullptr) options.additional_roots = probe_test_roots();
    const auto start = Clock::now();
    // Three layers, which the branches below peel in order: the optional is empty only if the
    // await threw, the outer expected tells a time-out, and the inner one carries the failure text
    // of the exchange.
    std::optional<std::expected<std::expected<void, std::string>, common::Elapsed>> done;
    std::exception_ptr escaped;
    try {
      // outbound is passed without a move because its name and health are still needed after the
      // exchange.
      done = co_await common::with_timeout(
          timeout, http_probe_exchange(outbound, std::move(*url), std::move(*expected), std::move(options)));
    } catch (...) {
      // Cancellation ends the probe unrecorded; any other escape is a
      // failure like the rest.
      escaped = std::current_exception();
      if (common::is_operation_aborted(escaped)) throw;
    }
    if (escaped) {
      outcome.failure = common::exception_text(escaped);
      VESK_WARN(kHealthProbeLogTarget, "{} URL test transport error: {}", outbound->name(), outcome.failure);
    } else if (!*done) {
      outcome.kind = ProbeOutcome::Kind::Timeout;
      VESK_WARN(kHealthProbeLogTarget, "{} URL test timeout after {}", outbound->name(), fmt_timeout(timeout));
    } else if (!**done) {
      outcome.failure = std::move((*done)->error());
      VESK_WARN(kHealthProbeLogTarget, "{} URL test transport error: {}", outbound->name(), outcome.failure);
    } else {
      outcome.kind = ProbeOutcome::Kind::Success;
      outcome.delay = delay_millis(Clock::now() - start);
      VESK_DEBUG(kHealthProbeLogTarget, "{} URL test: {}ms", outbound->name(), outcome.delay);
    }
  }
  // Success, time-out and failure all arrive here, and delay is still 0 unless the probe
  // succeeded. A rethrown cancellation bypasses this line.
  outbound->health().record_delay(outcome.delay);
  co_return outcome;
}

asio::awaitable<MemberProbeResult> member_probe_future(std::string name, Clock::duration timeout,
                                                       common::OutboundProxyPtr member, common::ShortText test_url,
                                                       std::optional<common::ShortText> expected_status) {
  std::optional<std::string> expected;
  if (expected_status) expected = expected_status->str();
  auto outcome = co_await url_delay_probe(std::move(member), test_url.str(), std::move(expected), timeout);
  co_return MemberProbeResult{std::move(name), std::move(outcome)};
}

asio::awaitable<std::vector<MemberProbeResult>> probe_members(std::vector<NamedMember> members,
                                                              common::ShortText test_url,
                                                              std::optional<common::ShortText> expected_status,
                                                              Clock::duration timeout, std::size_t limit) {
  struct Finished {
    std::mutex mutex;
    std::deque<MemberProbeResult> results;
    common::Notify ready;
  };
  // Every task shares ownership of the queue, so one that is still finishing cannot write into a
  // destroyed queue after this coroutine has gone.
  auto finished = std::make_shared<Finished>();
  auto ex = co_await asio::this_coro::executor;
  // Destroying a handle aborts its probe: leaving early (cancellation)
  // cancels whatever still runs.
  std::vector<common::TaskHandle<void>> running;
  running.reserve(members.size());
  std::vector<MemberProbeResult> out;
  out.reserve(members.size());
  // A limit of 0 is raised to 1; otherwise no probe would start and the loop below would wait
  // forever for a first result.
  const std::size_t cap = std::max<std::size_t>(limit, 1);
  std::size_t next = 0;
  auto start_next = [&] {
    auto& [name, member] = members[next++];
    // Captures nothing and takes its state as parameters, which are kept in the coroutine frame;
    // captures would dangle once start_next returned and the closure was destroyed.
    auto probe = [](std::shared_ptr<Finished> f, asio::awaitable<MemberProbeResult> p) -> asio::awaitable<void> {
      auto r = co_await std::move(p);
      {
        std::lock_guard lock(f->mutex);
        f->results.push_back(std::move(r));
      }
      f->ready.notify_one();
    };
    running.push_back(common::spawn(
        ex, probe(finished, member_probe_future(std::move(name), timeout, std::move(member), test_url, expected_status))));
  };
  while (next < members.size() && next < cap) start_next();
  // Each result taken out allows one new start, which keeps the number in flight within cap. With
  // 5 members and a limit of 2, two start at once and the first three results start the others.
  while (out.size() < members.size()) {
    std::optional<MemberProbeResult> r;
    {
      std::lock_guard lock(finished->mutex);
      if (!finished->results.empty()) {
        r = std::move(finished->results.front());
        finished->results.pop_front();
      }
    }
    // The queue is checked again before every wait, so a single wake-up is enough for several
    // results that arrived together.
    if (!r) {
      co_await finished->ready.notified();
      continue;
    }
    out.push_back(std::move(*r));
    if (next < members.size()) start_next();
  }
  co_return out;
}

}  // namespace vesk::proxy
