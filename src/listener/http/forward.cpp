#include "listener/http/forward.hpp"

#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/async/event.hpp"
#include "common/async/exception_info.hpp"
#include "common/async/race.hpp"
#include "common/async/timeout.hpp"
#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/log/escape.hpp"
#include "common/stream/stream_io.hpp"
#include "listener/http/body_tracker.hpp"
#include "listener/http/forward_head.hpp"
#include "protocol/http1/syntax.hpp"
#include "tunnel/dial_deadline.hpp"
#include "tunnel/relay.hpp"

#include "common/asio_frame_warning.hpp"

namespace vesk::listener::http {

using namespace protocol::http1;
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "vesk_listener::http";

// The relay's buffer and fairness rules are the tunnel relay's.
constexpr std::size_t kSmallBuffer = tunnel::kRelayInlineBuffer;
constexpr std::size_t kLargeBuffer = tunnel::kRelayHeapBuffer;
constexpr std::uint64_t kLargeBufferAfter = tunnel::kRelayHeapBufferAfter;
constexpr std::size_t kTurnTransfers = tunnel::kRelayTurnSteps;
constexpr std::size_t kTurnBytes = tunnel::kRelayTurnBytes;

// Thrown by the linger watch to end the relay normally.
struct LingerExpired : std::exception {
  const char* what() const noexcept override { return "linger expired"; }
};

struct Direction {
  // Bytes written in this direction.
  std::uint64_t moved = 0;
  bool done = false;
};

// Relay: what the two directions of one forwarded request share. Both run on
// the connection's strand, so plain fields need no lock.
struct Relay {
  common::ProxyStream& client;
  common::ProxyStream& upstream;
  tunnel::ConnectionGuard& guard;
  std::span<const std::uint8_t> early;
  BodyTracker tracker;
  bool upgrade_requested;
  // Set once the final answer to an upgrade request was written; wakes the
  // client direction, which holds its bytes until then.
  common::Event decided;
  bool switched = false;
  Direction up;
  Direction down;
  std::size_t discarded = 0;
  common::Event one_done;
  common::Event both_done;
};

std::span<const std::uint8_t> as_bytes_span(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void finish(Relay& r, Direction& d) {
  d.done = true;
  r.one_done.set();
  if (r.up.done && r.down.done) r.both_done.set();
}

// RelayBuffer: 4 KiB, then 32 KiB once its direction moved 128 KiB.
class RelayBuffer {
 public:
  std::span<std::uint8_t> get(const Direction& d) {
    if (!large_ && d.moved >= kLargeBufferAfter) large_ = std::make_unique<std::uint8_t[]>(kLargeBuffer);
    if (large_) return {large_.get(), kLargeBuffer};
    return small_;
  }

 private:
  std::array<std::uint8_t, kSmallBuffer> small_;
  std::unique_ptr<std::uint8_t[]> large_;
};

// Turn: yields to the executor after kTurnTransfers transfers or kTurnBytes.
class Turn {
 public:
  asio::awaitable<void> step(std::size_t bytes) {
    bytes_ += bytes;
    if (++transfers_ < kTurnTransfers && bytes_ < kTurnBytes) co_return;
    transfers_ = 0;
    bytes_ = 0;
    auto yield = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_await std::move(yield);
  }

 private:
  std::size_t transfers_ = 0;
  std::size_t bytes_ = 0;
};

// write_counted writes all of `bytes` and flushes, counting each write into
// the record: upload towards the upstream, download towards the client.
asio::awaitable<void> write_counted(Relay& r, std::span<const std::uint8_t> bytes, bool to_client) {
  common::ProxyStream& dest = to_client ? r.client : r.upstream;
  Direction& d = to_client ? r.down : r.up;
  while (!bytes.empty()) {
    auto write = dest.write(asio::buffer(bytes.data(), bytes.size()));
    const std::size_t n = co_await std::move(write);
    if (n == 0) {
      if (to_client) throw forward_io_error(ForwardError::WriteZeroToClient);
      throw common::IoError(common::IoErrorKind::WriteZero);
    }
    if (to_client) r.guard.add_download(n);
    else r.guard.add_upload(n);
    d.moved += n;
    bytes = bytes.subspan(n);
  }
  auto flush = dest.flush();
  co_await std::move(flush);
}

// copy_to_end moves everything `from` sends until its end, then shuts down
// the destination's write side.
asio::awaitable<void> copy_to_end(Relay& r, bool to_client) {
  common::ProxyStream& from = to_client ? r.upstream : r.client;
  common::ProxyStream& dest = to_client ? r.client : r.upstream;
  Direction& d = to_client ? r.down : r.up;
  RelayBuffer buffer;
  Turn turn;
  for (;;) {
    const std::span<std::uint8_t> buf = buffer.get(d);
    auto read = from.read(asio::buffer(buf.data(), buf.size()));
    const std::size_t n = co_await std::move(read);
    if (n == 0) break;
    co_await write_counted(r, buf.first(n), to_client);
    co_await turn.step(n);
  }
  auto shutdown = dest.shutdown();
  co_await std::move(shutdown);
}

void discard(Relay& r, std::size_t n) {
  r.discarded += n;
  if (r.discarded > kMaxDiscardedBytes) throw forward_io_error(ForwardError::TooManyBytesAfterBoundary);
}

// discard_to_end reads what the client sends past the request until it
// ends, within the discard cap.
asio::awaitable<void> discard_to_end(Relay& r) {
  std::array<std::uint8_t, kSideReadChunk> chunk;
  for (;;) {
    auto read = r.client.read(asio::buffer(chunk));
    const std::size_t n = co_await std::move(read);
    if (n == 0) co_return;
    discard(r, n);
  }
}

// feed_body forwards the part of `bytes` that belongs to the request body
// and discards the rest.
asio::awaitable<void> feed_body(Relay& r, std::span<const std::uint8_t> bytes) {
  const auto taken = r.tracker.feed(bytes);
  if (!taken) throw forward_io_error(taken.error());
  if (*taken > 0) co_await write_counted(r, bytes.first(*taken), /*to_client=*/false);
  discard(r, bytes.size() - *taken);
}

asio::awaitable<void> forward_body(Relay& r) {
  co_await feed_body(r, r.early);
  RelayBuffer buffer;
  Turn turn;
  while (!r.tracker.done()) {
    const std::span<std::uint8_t> buf = buffer.get(r.up);
    auto read = r.client.read(asio::buffer(buf.data(), buf.size()));
    const std::size_t n = co_await std::move(read);
    if (n == 0) throw forward_io_error(ForwardError::BodyEndedEarly);
    co_await feed_body(r, buf.first(n));
    co_await turn.step(n);
  }
  co_await discard_to_end(r);
}

asio::awaitable<std::size_t> read_once(common::ProxyStream& s, std::span<std::uint8_t> buf) {
  auto read = s.read(asio::buffer(buf.data(), buf.size()));
  co_return co_await std::move(read);
}

asio::awaitable<void> wait_event(common::Event& e) {
  auto wait = e.wait();
  co_await std::move(wait);
}

// read_unless_decided: one client read, or nothing when the decision comes
// first (the read is then cancelled, which takes no bytes).
asio::awaitable<std::optional<std::size_t>> read_unless_decided(Relay& r, std::span<std::uint8_t> buf) {
  auto raced = common::race(read_once(r.client, buf), wait_event(r.decided));
  auto ended = co_await std::move(raced);
  const auto& read = std::get<0>(ended.outcomes);
  if (read) co_return *read;
  if (common::is_operation_aborted(read.error()) && r.decided.is_set()) co_return std::nullopt;
  std::rethrow_exception(read.error());
}

// hold_then_pass: the client side of an upgrade request. Until the answer
// is decided the client's bytes are held; after a switch they follow the
// early bytes upstream, after a final answer they are dropped.
asio::awaitable<void> hold_then_pass(Relay& r) {
  std::vector<std::uint8_t> held;
  std::array<std::uint8_t, kSideReadChunk> chunk;
  bool client_ended = false;
  while (!r.decided.is_set()) {
    auto read = read_unless_decided(r, chunk);
    const std::optional<std::size_t> n = co_await std::move(read);
    if (!n) break;
    if (*n == 0) {
      client_ended = true;
      co_await wait_event(r.decided);
      break;
    }
    held.insert(held.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    if (held.size() >= kMaxHeldBytes) throw forward_io_error(ForwardError::TooManyBytesBeforeUpgrade);
  }
  if (!r.switched) {
    discard(r, r.early.size());
    if (!client_ended) co_await discard_to_end(r);
    co_return;
  }
  if (!r.early.empty()) co_await write_counted(r, r.early, /*to_client=*/false);
  if (!held.empty()) co_await write_counted(r, held, /*to_client=*/false);
  held = {};
  if (client_ended) {
    auto shutdown = r.upstream.shutdown();
    co_await std::move(shutdown);
    co_return;
  }
  co_await copy_to_end(r, /*to_client=*/false);
}

asio::awaitable<void> client_direction(Relay& r) {
  if (r.upgrade_requested) co_await hold_then_pass(r);
  else co_await forward_body(r);
  finish(r, r.up);
}

asio::awaitable<void> upstream_direction(Relay& r) {
  std::array<std::uint8_t, kMaxResponseHead> in;
  ResponseHeadBytes out;
  std::size_t filled = 0;
  std::size_t searched = 0;
  for (;;) {
    const std::size_t head_end = find_head_end({in.data(), filled}, searched >= 3 ? searched - 3 : 0);
    searched = filled;
    if (head_end == 0) {
      if (filled == in.size()) throw forward_io_error(ForwardError::ResponseHeadersTooLarge);
      auto read = r.upstream.read(asio::buffer(in.data() + filled, in.size() - filled));
      const std::size_t n = co_await std::move(read);
      if (n == 0) throw forward_io_error(ForwardError::UpstreamClosedBeforeHeaders);
      filled += n;
      continue;
    }
    const auto head = process_upstream_response_head({in.data(), head_end},
                                                     RequestState{r.upgrade_requested, r.tracker.done()}, out);
    if (!head) throw forward_io_error(head.error());
    co_await write_counted(r, std::span(out).first(head->length), /*to_client=*/true);
    std::memmove(in.data(), in.data() + head_end, filled - head_end);
    filled -= head_end;
    searched = 0;
    if (head->mode == ResponseMode::Interim) continue;
    r.switched = head->mode == ResponseMode::Switching;
    if (r.upgrade_requested) r.decided.set();
    if (filled > 0) co_await write_counted(r, {in.data(), filled}, /*to_client=*/true);
    co_await copy_to_end(r, /*to_client=*/true);
    break;
  }
  finish(r, r.down);
}

// linger_watch ends the relay (by throwing LingerExpired) once one direction
// is done and the other has moved nothing for `linger`.
asio::awaitable<void> linger_watch(Relay& r, std::chrono::steady_clock::duration linger) {
  co_await wait_event(r.one_done);
  for (;;) {
    if (r.both_done.is_set()) co_return;
    const std::uint64_t before = r.up.moved + r.down.moved;
    auto wait = common::with_timeout(linger, wait_event(r.both_done));
    const auto waited = co_await std::move(wait);
    if (waited) co_return;
    if (r.up.moved + r.down.moved == before) throw LingerExpired{};
  }
}

// relay_error_text: the text of the error that ended the relay, or nothing
// for a normal end or a direction stopped by the other's end.
std::optional<std::string> relay_error_text(const std::exception_ptr& e) {
  if (!e) return std::nullopt;
  try {
    std::rethrow_exception(e);
  } catch (const LingerExpired&) {
    return std::nullopt;
  } catch (const common::IoError& io) {
    return io.message();
  } catch (const boost::system::system_error& se) {
    if (se.code() == asio::error::operation_aborted) return std::nullopt;
    return se.code().message();
  } catch (const std::exception& other) {
    return std::string(other.what());
  }
}

}  // namespace

asio::awaitable<void> forward_http_request(ForwardRequest req, ForwardOptions options) {
  common::DialContext ctx;
  auto dial = req.outbound->dial_tcp(req.metadata, ctx);
  auto deadlined = tunnel::dial_with_deadline<common::BoxedTunnelStream>(
      req.outbound->name(), tunnel::dial_deadline_for(ctx), ctx, std::move(dial));
  auto dialed = co_await std::move(deadlined);
  if (!dialed) {
    // The destination as "host:port", or the address when routing took an
    // IP-literal host as the address.
    VESK_WARN(kTarget, "{} HTTP dial error: {}",
              common::log::escape_for_log(common::fmt_destination(common::metadata_destination(req.metadata))),
              common::log::escape_for_log(dialed.error().to_string()));
    try {
      co_await common::write_all(req.client, asio::buffer(kBadGatewayReply));
    } catch (const common::IoError&) {
      // The client is gone; nothing more to tell it.
    }
    co_return;
  }
  common::ProxyStream& upstream = **dialed;

  Relay r{req.client, upstream, req.guard, req.early, BodyTracker(req.request.framing, req.request.content_length),
          req.request.upgrade, {}, false, {}, {}, 0, {}, {}};
  std::exception_ptr failure;
  try {
    const std::string head = build_upstream_request_head(req.request, req.path);
    co_await write_counted(r, as_bytes_span(head), /*to_client=*/false);
  } catch (const common::IoError&) {
    failure = std::current_exception();
  }
  if (!failure) {
    // A failing side stops the others; a side that finished waits for them.
    const auto failed = [](std::size_t, const std::exception_ptr& e) { return e != nullptr; };
    auto raced = common::race_when(failed, client_direction(r), upstream_direction(r), linger_watch(r, options.linger));
    auto ended = co_await std::move(raced);
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    // The error of the branch that ended first explains the end.
    const auto& [up_end, down_end, watch_end] = ended.outcomes;
    const std::exception_ptr errors[] = {common::error_of(up_end), common::error_of(down_end),
                                         common::error_of(watch_end)};
    for (std::size_t i : ended.order) {
      if (relay_error_text(errors[i])) {
        failure = errors[i];
        break;
      }
    }
  }
  if (const auto text = relay_error_text(failure)) {
    VESK_DEBUG(kTarget, "HTTP single-request relay error: {}", common::log::escape_for_log(*text));
  } else {
    VESK_DEBUG(kTarget, "HTTP single-request relay closed: up={} down={}", r.up.moved, r.down.moved);
  }
}

}  // namespace vesk::listener::http
