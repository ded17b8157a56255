#include "listener/http/forward.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "common/async/event.hpp"
#include "common/async/exception_info.hpp"
#include "common/async/race.hpp"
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

std::span<const std::uint8_t> as_bytes_span(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Exchange: what the two sides of one forwarded request share. The tunnel
// relay runs both directions on the connection's strand, so plain fields
// need no lock.
struct Exchange {
  BodyTracker tracker;
  bool upgrade_requested;
  // Set once the final answer to an upgrade request was written; wakes the
  // client side, which holds its bytes until then.
  common::Event decided;
  bool switched = false;
  // Bytes the upstream side has handed out, and the count after which the
  // final head is written; the client side's writes count up to it.
  std::uint64_t served_down = 0;
  std::optional<std::uint64_t> final_head_end{};
  std::uint64_t written_down = 0;
};

std::size_t copy_out(std::span<const std::uint8_t> from, asio::mutable_buffer to) {
  const std::size_t n = std::min(from.size(), to.size());
  std::memcpy(to.data(), from.data(), n);
  return n;
}

asio::awaitable<std::size_t> read_once(common::ProxyStream& s, asio::mutable_buffer buf) {
  auto read = s.read(buf);
  co_return co_await std::move(read);
}

asio::awaitable<void> wait_event(common::Event& e) {
  auto wait = e.wait();
  co_await std::move(wait);
}

// ClientSide: the client connection as the relay sees it. Its reads yield
// what goes upstream: the early bytes and the client's bytes up to the
// request body's boundary, the rest read and discarded until the client
// ends; for an upgrade request, nothing until the answer is decided, then
// (after a switch) the early bytes, the held ones and the raw stream. Its
// writes go to the client and note when the final head has been written.
class ClientSide final : public common::ProxyStream {
 public:
  ClientSide(common::ProxyStream& client, std::span<const std::uint8_t> early, Exchange& x)
      : client_(client), early_(early), x_(x) {}

  asio::awaitable<std::size_t> read(asio::mutable_buffer buf) override {
    if (x_.upgrade_requested) {
      auto upgrade = read_upgraded(buf);
      co_return co_await std::move(upgrade);
    }
    auto body = read_body(buf);
    co_return co_await std::move(body);
  }

  asio::awaitable<std::size_t> write(asio::const_buffer buf) override {
    auto write = client_.write(buf);
    const std::size_t n = co_await std::move(write);
    if (n == 0 && buf.size() > 0) throw forward_io_error(ForwardError::WriteZeroToClient);
    x_.written_down += n;
    if (x_.final_head_end && x_.written_down >= *x_.final_head_end) x_.decided.set();
    co_return n;
  }
  asio::awaitable<void> flush() override {
    auto flush = client_.flush();
    co_await std::move(flush);
  }
  asio::awaitable<void> shutdown() override {
    auto shutdown = client_.shutdown();
    co_await std::move(shutdown);
  }

 private:
  void discard(std::size_t n) {
    discarded_ += n;
    if (discarded_ > kMaxDiscardedBytes) throw forward_io_error(ForwardError::TooManyBytesAfterBoundary);
  }

  // discard_to_end reads what the client sends past the request until it
  // ends, within the discard cap.
  asio::awaitable<std::size_t> discard_to_end() {
    for (;;) {
      auto read = client_.read(asio::buffer(chunk_));
      const std::size_t n = co_await std::move(read);
      if (n == 0) co_return 0;
      discard(n);
    }
  }

  // take_body passes on the part of `bytes` (already in the caller's
  // buffer) that belongs to the body and discards the rest.
  std::size_t take_body(std::span<const std::uint8_t> bytes) {
    const auto taken = x_.tracker.feed(bytes);
    if (!taken) throw forward_io_error(taken.error());
    discard(bytes.size() - *taken);
    return *taken;
  }

  asio::awaitable<std::size_t> read_body(asio::mutable_buffer buf) {
    while (early_pos_ < early_.size() && !x_.tracker.done()) {
      const std::size_t n = copy_out(early_.subspan(early_pos_), buf);
      early_pos_ += n;
      const std::size_t taken = take_body({static_cast<const std::uint8_t*>(buf.data()), n});
      if (taken > 0) co_return taken;
    }
    if (early_pos_ < early_.size()) {
      discard(early_.size() - early_pos_);
      early_pos_ = early_.size();
    }
    while (!x_.tracker.done()) {
      auto read = client_.read(buf);
      const std::size_t n = co_await std::move(read);
      if (n == 0) throw forward_io_error(ForwardError::BodyEndedEarly);
      const std::size_t taken = take_body({static_cast<const std::uint8_t*>(buf.data()), n});
      if (taken > 0) co_return taken;
    }
    auto rest = discard_to_end();
    co_return co_await std::move(rest);
  }

  // read_unless_decided: one client read, or nothing when the decision
  // comes first (the read is then cancelled, which takes no bytes).
  asio::awaitable<std::optional<std::size_t>> read_unless_decided() {
    auto raced = common::race(read_once(client_, asio::buffer(chunk_)), wait_event(x_.decided));
    auto ended = co_await std::move(raced);
    const auto& read = std::get<0>(ended.outcomes);
    if (read) co_return *read;
    if (common::is_operation_aborted(read.error()) && x_.decided.is_set()) co_return std::nullopt;
    std::rethrow_exception(read.error());
  }

  // hold_until_decided keeps the client's bytes until the answer is
  // written; after a final answer they and the early bytes are dropped.
  asio::awaitable<void> hold_until_decided() {
    while (!x_.decided.is_set()) {
      if (client_ended_) {
        co_await wait_event(x_.decided);
        break;
      }
      auto read = read_unless_decided();
      const std::optional<std::size_t> n = co_await std::move(read);
      if (!n) break;
      if (*n == 0) {
        client_ended_ = true;
        continue;
      }
      held_.insert(held_.end(), chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(*n));
      if (held_.size() >= kMaxHeldBytes) throw forward_io_error(ForwardError::TooManyBytesBeforeUpgrade);
    }
    if (!x_.switched) {
      discard(early_.size());
      early_pos_ = early_.size();
      held_ = {};
    }
  }

  asio::awaitable<std::size_t> read_upgraded(asio::mutable_buffer buf) {
    if (!x_.decided.is_set()) co_await hold_until_decided();
    if (!x_.switched) {
      if (client_ended_) co_return 0;
      auto rest = discard_to_end();
      co_return co_await std::move(rest);
    }
    if (early_pos_ < early_.size()) {
      const std::size_t n = copy_out(early_.subspan(early_pos_), buf);
      early_pos_ += n;
      co_return n;
    }
    if (held_pos_ < held_.size()) {
      const std::size_t n = copy_out(std::span<const std::uint8_t>(held_).subspan(held_pos_), buf);
      held_pos_ += n;
      if (held_pos_ == held_.size()) held_ = {};
      co_return n;
    }
    if (client_ended_) co_return 0;
    auto read = client_.read(buf);
    co_return co_await std::move(read);
  }

  common::ProxyStream& client_;
  std::span<const std::uint8_t> early_;
  Exchange& x_;
  std::size_t early_pos_ = 0;
  std::size_t discarded_ = 0;
  std::vector<std::uint8_t> held_;
  std::size_t held_pos_ = 0;
  bool client_ended_ = false;
  std::array<std::uint8_t, kSideReadChunk> chunk_;
};

// UpstreamSide: the upstream connection as the relay sees it. Its reads
// yield the response heads, checked and rewritten, then the response body
// (or, after a switch, the raw stream) unchanged; its writes go upstream.
// The write side is shut down only after a switch: a plain request's
// upstream keeps it open while the response comes.
class UpstreamSide final : public common::ProxyStream {
 public:
  UpstreamSide(common::ProxyStream& upstream, Exchange& x) : upstream_(upstream), x_(x) {}

  asio::awaitable<std::size_t> read(asio::mutable_buffer buf) override {
    auto next = next_bytes(buf);
    const std::size_t n = co_await std::move(next);
    x_.served_down += n;
    co_return n;
  }

  asio::awaitable<std::size_t> write(asio::const_buffer buf) override {
    auto write = upstream_.write(buf);
    const std::size_t n = co_await std::move(write);
    if (n == 0 && buf.size() > 0) throw common::IoError(common::IoErrorKind::WriteZero);
    co_return n;
  }
  asio::awaitable<void> flush() override {
    auto flush = upstream_.flush();
    co_await std::move(flush);
  }
  asio::awaitable<void> shutdown() override {
    if (!x_.switched) co_return;
    auto shutdown = upstream_.shutdown();
    co_await std::move(shutdown);
  }

 private:
  asio::awaitable<std::size_t> next_bytes(asio::mutable_buffer buf) {
    for (;;) {
      if (out_pos_ < out_len_) {
        const std::size_t n = copy_out(std::span<const std::uint8_t>(out_).subspan(out_pos_, out_len_ - out_pos_), buf);
        out_pos_ += n;
        co_return n;
      }
      if (body_) {
        // Bytes that came behind the final head go first.
        if (filled_ > 0) {
          const std::size_t n = copy_out({in_.data(), filled_}, buf);
          std::memmove(in_.data(), in_.data() + n, filled_ - n);
          filled_ -= n;
          co_return n;
        }
        auto read = upstream_.read(buf);
        co_return co_await std::move(read);
      }
      auto head = next_head();
      co_await std::move(head);
    }
  }

  // next_head reads up to the end of the next response head and rewrites it
  // into the output buffer; the bytes behind it stay in the input buffer.
  asio::awaitable<void> next_head() {
    for (;;) {
      const std::size_t head_end = find_head_end({in_.data(), filled_}, searched_ >= 3 ? searched_ - 3 : 0);
      searched_ = filled_;
      if (head_end != 0) {
        const auto head = process_upstream_response_head(
            {in_.data(), head_end}, RequestState{x_.upgrade_requested, x_.tracker.done()}, out_);
        if (!head) throw forward_io_error(head.error());
        std::memmove(in_.data(), in_.data() + head_end, filled_ - head_end);
        filled_ -= head_end;
        searched_ = 0;
        out_pos_ = 0;
        out_len_ = head->length;
        if (head->mode != ResponseMode::Interim) {
          body_ = true;
          x_.switched = head->mode == ResponseMode::Switching;
          x_.final_head_end = x_.served_down + out_len_;
        }
        co_return;
      }
      if (filled_ == in_.size()) throw forward_io_error(ForwardError::ResponseHeadersTooLarge);
      auto read = upstream_.read(asio::buffer(in_.data() + filled_, in_.size() - filled_));
      const std::size_t n = co_await std::move(read);
      if (n == 0) throw forward_io_error(ForwardError::UpstreamClosedBeforeHeaders);
      filled_ += n;
    }
  }

  common::ProxyStream& upstream_;
  Exchange& x_;
  std::array<std::uint8_t, kMaxResponseHead> in_;
  std::size_t filled_ = 0;
  std::size_t searched_ = 0;
  ResponseHeadBytes out_;
  std::size_t out_pos_ = 0;
  std::size_t out_len_ = 0;
  // The final head was handed out: the rest passes unchanged.
  bool body_ = false;
};

// write_head writes the rewritten request head upstream, counted as upload.
asio::awaitable<void> write_head(common::ProxyStream& upstream, std::span<const std::uint8_t> head,
                                 tunnel::ConnectionGuard& guard) {
  while (!head.empty()) {
    auto write = upstream.write(asio::buffer(head.data(), head.size()));
    const std::size_t n = co_await std::move(write);
    if (n == 0) throw common::IoError(common::IoErrorKind::WriteZero);
    guard.add_upload(n);
    head = head.subspan(n);
  }
  auto flush = upstream.flush();
  co_await std::move(flush);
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

  std::optional<common::IoError> failure;
  const std::string head = build_upstream_request_head(req.request, req.path);
  try {
    auto write = write_head(upstream, as_bytes_span(head), req.guard);
    co_await std::move(write);
  } catch (const common::IoError& e) {
    failure = e;
  }
  tunnel::RelayAmounts moved;
  if (!failure) {
    Exchange x{BodyTracker(req.request.framing, req.request.content_length), req.request.upgrade, {}};
    ClientSide client(req.client, req.early, x);
    UpstreamSide remote(upstream, x);
    tunnel::RelayState state;
    auto relay = tunnel::relay_streams(client, remote, state, req.guard, tunnel::RelayOptions{options.linger});
    auto relayed = co_await std::move(relay);
    if (relayed) moved = *relayed;
    else failure = std::move(relayed.error());
  }
  if (failure) {
    VESK_DEBUG(kTarget, "HTTP single-request relay error: {}", common::log::escape_for_log(failure->message()));
  } else {
    VESK_DEBUG(kTarget, "HTTP single-request relay closed: up={} down={}", head.size() + moved.up, moved.down);
  }
}

}  // namespace vesk::listener::http
