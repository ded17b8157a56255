/*
 * Carries bytes over WebSocket in two stages: an HTTP upgrade exchange, then Binary frames in both
 * directions. Incoming data passes through a buffer with begin and end marks, or goes straight to
 * the caller when that buffer is empty; outgoing frames are built in a second buffer and drained
 * under a mutex, so an interrupted write can be resumed. A stream with early data starts deferred:
 * writes collect up to a limit, then a spawned task runs the handshake, and later operations wait
 * for its connection before they are passed on.
 */
#include "transport/ws_stream.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "common/asio_frame_warning.hpp"
#include "common/async/timeout.hpp"
#include "common/bytes/base64.hpp"
#include "common/io_error.hpp"
#include "common/stream/stream_io.hpp"
#include "common/log.hpp"

namespace asio = boost::asio;

namespace vesk::transport {
namespace {

using common::IoError;
using common::IoErrorKind;

constexpr const char* kWsStreamWsTarget = "vesk_transport::ws";

[[noreturn]] void protocol_fault(std::string_view text) {
  throw IoError(IoErrorKind::Other, fmt::format("WebSocket protocol error: {}", text));
}

// Asio reports cancellation as operation_aborted; write() uses this to tell it from a real
// failure.
bool is_aborted(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

}  // namespace

WsConnection::WsConnection(common::BoxedStream inner, std::span<const std::uint8_t> leftover, WsRole role,
                           common::crypto::RandomSource& random)
    : inner_(std::move(inner)), role_(role), random_(&random), in_(std::max(kWsReadBufferSize, leftover.size())) {
  // The buffer was sized to the larger of the two, so leftover bytes beyond kWsReadBufferSize
  // still fit. read() parses them before it asks the inner stream for more.
  if (!leftover.empty()) std::memcpy(in_.data(), leftover.data(), leftover.size());
  in_end_ = leftover.size();
}

// Returns false when the inner stream has ended. The buffer does not grow, so unread bytes move to
// the front to make room behind them, and a span taken from available() before the call is stale
// after it.
asio::awaitable<bool> WsConnection::fill(std::size_t limit) {
  if (in_begin_ == in_end_) {
    in_begin_ = in_end_ = 0;
  } else if (in_begin_ != 0) {
    std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  const std::size_t room = std::min(limit, in_.size() - in_end_);
  const std::size_t n = co_await inner_->read(asio::buffer(in_.data() + in_end_, room));
  in_end_ += n;
  co_return n != 0;
}

// Appends one complete frame to out_ without sending it. Callers hold send_ and follow with
// drain(); frames left unsent stay ahead of the new one.
void WsConnection::stage(WsOpcode op, std::span<const std::uint8_t> payload) {
  WsFrameHead head{.fin = true, .opcode = op, .mask = std::nullopt, .length = payload.size(), .size = 0};
  if (role_ == WsRole::Client) {
    std::array<std::uint8_t, 4> key{};
    // RFC 6455 requires a fresh, unpredictable key for each client frame.
    random_->fill(key);
    head.mask = key;
  }
  if (out_pos_ == out_.size()) {
    out_.clear();
    out_pos_ = 0;
  }
  const std::size_t at = out_.size();
  // The head's size is known once it is written, so room for the longest head is taken here and
  // the surplus cut off at the end. A masked 5-byte payload needs a 2 + 4 byte head, so out_ ends
  // up 11 bytes longer.
  out_.resize(at + kWsMaxFrameHead + payload.size());
  const std::size_t head_size = write_ws_frame_head(head, std::span<std::uint8_t, kWsMaxFrameHead>(out_.data() + at, kWsMaxFrameHead));
  std::uint8_t* body = out_.data() + at + head_size;
  if (head.mask)
    ws_mask_copy(payload, body, *head.mask, 0);
  else if (!payload.empty())
    std::memcpy(body, payload.data(), payload.size());
  out_.resize(at + head_size + payload.size());
}

// Needs send_ held. out_pos_ moves on after each partial write, so when a cancellation interrupts
// the loop, the next drain() resumes at the first byte not yet taken and the frame stays whole on
// the wire.
asio::awaitable<void> WsConnection::drain() {
  while (out_pos_ < out_.size()) {
    const std::size_t n = co_await inner_->write(asio::buffer(out_.data() + out_pos_, out_.size() - out_pos_));
    // A stream that takes nothing would otherwise keep this loop spinning.
    if (n == 0) throw IoError(IoErrorKind::WriteZero);
    out_pos_ += n;
  }
  // A big message's buffer is not kept.
  if (out_.capacity() > 2 * kWsReadBufferSize) common::UninitBytes().swap(out_);
  out_.clear();
  out_pos_ = 0;
}

asio::awaitable<void> WsConnection::answer_ping(std::span<const std::uint8_t> payload) {
  // This runs inside read(), and try_lock keeps the reader from waiting behind a writer.
  auto guard = send_.try_lock();
  if (!guard || close_sent_) co_return;  // a write is in flight: the Ping goes unanswered
  stage(WsOpcode::Pong, payload);
  co_await drain();
  co_await inner_->flush();
}

// Each turn of the loop either hands out payload of the current data frame or parses the next
// head. The position is kept in members, so one frame can span many calls. An empty buffer returns
// at once without touching the stream.
asio::awaitable<std::size_t> WsConnection::read(asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return 0;
  for (;;) {
    if (ended_) co_return 0;
    if (frame_left_ > 0) {
      auto* dst = static_cast<std::uint8_t*>(buf.data());
      if (in_begin_ == in_end_) {
        // Payload the buffer does not hold yet goes straight to the caller.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(frame_left_, buf.size()));
        // Capping the read at frame_left_ keeps the next frame's head out of the caller's data.
        // With 20000 bytes left and an 8192-byte buffer, full reads return 8192, 8192 and 3616.
        const std::size_t got = co_await inner_->read(asio::buffer(dst, want));
        if (got == 0) {
          ended_ = true;
          continue;
        }
        // Unmasks in place. The key repeats every 4 bytes, so a piece that starts at frame offset
        // 5 continues with key byte 1; hence the running offset.
        if (frame_mask_) ws_mask_copy(std::span(dst, got), dst, *frame_mask_, frame_offset_);
        frame_left_ -= got;
        frame_offset_ += got;
        co_return got;
      }
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>({frame_left_, in_end_ - in_begin_, buf.size()}));
      if (frame_mask_)
        ws_mask_copy(std::span(in_.data() + in_begin_, n), dst, *frame_mask_, frame_offset_);
      else
        std::memcpy(dst, in_.data() + in_begin_, n);
      in_begin_ += n;
      frame_left_ -= n;
      frame_offset_ += n;
      co_return n;
    }
    auto parsed = parse_ws_frame_head(available(), role_);
    if (!parsed) protocol_fault(parsed.error());
    const auto& head = *parsed;
    // A control frame is handled in one go and must be buffered whole, while a data frame needs
    // just its head here.
    if (!head || (is_control(head->opcode) && available().size() < head->size + head->length)) {
      // A head alone is read on its own after a big frame; bytes already
      // here are a head's start, as a fill follows only a used-up frame.
      const std::size_t limit =
          !head && bulk_frames_ ? kWsMaxFrameHead - std::min(kWsMaxFrameHead, available().size()) : kWsReadBufferSize;
      // fill() takes a zero-byte read for the end of the stream, so at least one byte is
      // requested.
      if (!co_await fill(std::max<std::size_t>(limit, 1))) ended_ = true;
      continue;
    }
    if (is_control(head->opcode)) {
      // RFC 6455 caps control payloads at 125 bytes, and this array relies on that limit. Copying
      // the payload out lets the frame be consumed before the Pong is written.
      std::array<std::uint8_t, 125> payload{};
      const std::size_t len = static_cast<std::size_t>(head->length);
      const auto body = available().subspan(head->size, len);
      if (head->mask)
        ws_mask_copy(body, payload.data(), *head->mask, 0);
      else
        std::copy(body.begin(), body.end(), payload.begin());
      in_begin_ += head->size + len;
      if (head->opcode == WsOpcode::Close) {
        // Whatever follows a Close is ignored, as later reads stop at ended_.
        ended_ = true;
        co_return 0;
      }
      if (head->opcode == WsOpcode::Ping) co_await answer_ping(std::span(payload.data(), len));
      continue;
    }
    if (head->opcode == WsOpcode::Text) throw IoError(IoErrorKind::InvalidData, "ws: unexpected text frame");
    if (head->opcode == WsOpcode::Binary) {
      // Control frames may arrive between fragments and leave in_message_ alone, so a Binary frame
      // at this point would start a second message inside the first.
      if (in_message_) protocol_fault("expected a continuation frame");
      message_size_ = 0;
    } else if (!in_message_) {
      protocol_fault("continuation frame but nothing to continue");
    }
    // The sum runs over the fragments of one message and is checked before this frame's payload is
    // handed out; earlier fragments have already reached the caller.
    message_size_ += head->length;
    if (message_size_ > kWsMaxMessageSize)
      protocol_fault(fmt::format("message too long: {} > {}", message_size_, kWsMaxMessageSize));
    in_message_ = !head->fin;
    bulk_frames_ = head->length >= kWsDirectReadMin;
    in_begin_ += head->size;
    // An empty frame leaves this at 0, so the loop goes on to the next head instead of returning
    // 0, which the caller would take for the end.
    frame_left_ = head->length;
    frame_offset_ = 0;
    frame_mask_ = head->mask;
  }
}

asio::awaitable<std::size_t> WsConnection::write(asio::const_buffer buf) {
  auto guard = co_await send_.lock();
  co_await drain();  // what a cancelled write left; cancelled here, nothing is taken
  if (close_sent_) throw IoError(IoErrorKind::Other, "Sending after closing is not allowed");
  stage(WsOpcode::Binary, std::span(static_cast<const std::uint8_t*>(buf.data()), buf.size()));
  // Once staged, the message will be sent by this or a later drain(). Reporting a cancellation as
  // an error would invite the caller to send the same bytes twice, so the full length is returned.
  try {
    co_await drain();
    co_await inner_->flush();
  } catch (const boost::system::system_error& e) {
    // The message is framed: it is this write's, and the rest of it leaves
    // before anything else.
    if (!is_aborted(e)) throw;
  }
  co_return buf.size();
}

asio::awaitable<void> WsConnection::flush() {
  auto guard = co_await send_.lock();
  co_await drain();
  co_await inner_->flush();
}

asio::awaitable<void> WsConnection::shutdown() {
  auto guard = co_await send_.lock();
  try {
    if (!close_sent_) {
      stage(WsOpcode::Close, {});
      // Set as soon as the Close is staged: if sending is interrupted, a later shutdown() drains
      // the rest without staging a second Close, and write() already refuses new data.
      close_sent_ = true;
    }
    co_await drain();
    co_await inner_->flush();
  } catch (const IoError& e) {
    VESK_DEBUG(kWsStreamWsTarget, "websocket close error: {}", e.what());
    throw;
  }
}

std::string ws_upgrade_timed_out_text() {
  return fmt::format("ws upgrade timed out after {}s", kWsUpgradeTimeout.count());
}

// The coroutine owns `inner` and passes it on once the response has been accepted; on failure the
// stream is destroyed with the coroutine.
asio::awaitable<WsHandshakeResult> ws_client_handshake(common::BoxedStream inner, WsRequest request,
                                                       common::crypto::RandomSource& random) {
  try {
    co_await common::write_all(*inner, asio::buffer(request.bytes));
    co_await inner->flush();
    auto reading = read_http1_response_head(*inner);
    auto received = co_await std::move(reading);
    if (!received) co_return std::unexpected(WsHandshakeFailure(std::move(received.error())));
    auto head = parse_http1_response_head(received->head());
    if (!head)
      co_return std::unexpected(WsHandshakeFailure(fmt::format(
          "HTTP response parse error: {}", head.error().partial ? "incomplete head" : head.error().text)));
    if (auto ok = check_ws_response(*head, request); !ok) co_return std::unexpected(WsHandshakeFailure(ok.error()));
    // The constructor copies the leftover bytes, so the connection does not depend on `received`.
    co_return std::make_unique<WsConnection>(std::move(inner), received->leftover(), WsRole::Client, random);
  } catch (const IoError& e) {
    co_return std::unexpected(WsHandshakeFailure(e));
  }
}

namespace {

// The upgrade task: the handshake under the time-out, every failure as an
// IoError.
asio::awaitable<std::expected<std::unique_ptr<WsConnection>, IoError>> upgrade_task(
    common::BoxedStream inner, WsRequest request, common::crypto::RandomSource& random,
    std::chrono::steady_clock::duration timeout) {
  // The result is nested: the outer level is empty on a time-out, the inner one holds the
  // connection or the handshake's failure. `random` is held by reference and must outlive the
  // task, which can outlive its stream.
  auto op = common::with_timeout(timeout, ws_client_handshake(std::move(inner), std::move(request), random));
  auto outcome = co_await std::move(op);
  if (!outcome) co_return std::unexpected(IoError(IoErrorKind::TimedOut, ws_upgrade_timed_out_text()));
  if (!*outcome) {
    if (auto* io = std::get_if<IoError>(&outcome->error())) co_return std::unexpected(*io);
    co_return std::unexpected(IoError(IoErrorKind::Other, std::get<std::string>(outcome->error())));
  }
  co_return std::move(**outcome);
}

}  // namespace

WsStream::WsStream(std::unique_ptr<WsConnection> open) : open_(std::move(open)) {}

WsStream::WsStream(WsDeferred deferred, asio::any_io_executor ex, common::crypto::RandomSource& random)
    : deferred_(std::move(deferred)), ex_(std::move(ex)), random_(&random) {
  // write() stays within the limit, so collecting early data does not reallocate.
  early_.reserve(deferred_->limit);
}

WsStream::~WsStream() {
  // The task ends by its own time-out; its result is dropped.
  upgrade_.detach();
}

// Needs deferred_ to be set. Clearing it first switches write() from collecting bytes to waiting
// for the task.
void WsStream::start_upgrade() {
  WsDeferred d = std::move(*deferred_);
  deferred_.reset();
  std::optional<std::pair<std::string, std::string>> early;
  // With nothing collected, as when a read comes before the first write, the request goes out
  // without the early-data header.
  if (!early_.empty()) early.emplace(d.header_name, common::base64url_encode(early_));
  std::array<std::uint8_t, 16> key{};
  random_->fill(key);
  auto request = build_ws_request(d.uri, d.host, d.extra, early, key);
  if (!request) throw IoError(IoErrorKind::Other, request.error());  // the layer checked these settings
  early_ = {};
  upgrade_ = common::spawn(ex_, upgrade_task(std::move(d.inner), std::move(*request), *random_, d.upgrade_timeout));
}

asio::awaitable<void> WsStream::settle() {
  if (open_) co_return;
  if (deferred_) start_upgrade();
  if (resolved_) throw IoError(IoErrorKind::Other, "ws upgrade task already resolved");
  auto joining = upgrade_.join();
  auto joined = co_await std::move(joining);
  // A read and a write may both have waited: the first one settles.
  if (open_) co_return;
  if (resolved_) throw IoError(IoErrorKind::Other, "ws upgrade task already resolved");
  // Set before the result is examined, because the task's result is taken once: after a failure,
  // later calls stop at the check above instead of joining again.
  resolved_ = true;
  if (!joined) throw IoError(IoErrorKind::Other, joined.error().message());
  if (!*joined) throw IoError(std::move(joined->error()));
  open_ = std::move(**joined);
  resolved_ = false;
}

asio::awaitable<std::size_t> WsStream::read(asio::mutable_buffer buf) {
  co_await settle();
  co_return co_await open_->read(buf);
}

asio::awaitable<std::size_t> WsStream::write(asio::const_buffer buf) {
  if (deferred_) {
    // With a limit of 2048 and 2000 bytes collected, a 100-byte write takes 48, starts the upgrade
    // and returns 48 without waiting for it. The caller's next write, with the other 52, waits in
    // settle() and travels as a Binary message.
    const std::size_t n = std::min(buf.size(), deferred_->limit - early_.size());
    const auto* p = static_cast<const std::uint8_t*>(buf.data());
    early_.insert(early_.end(), p, p + n);
    if (early_.size() == deferred_->limit) start_upgrade();
    co_return n;
  }
  co_await settle();
  co_return co_await open_->write(buf);
}

// On a deferred stream this sends the upgrade with whatever has been collected, even below the
// limit.
asio::awaitable<void> WsStream::flush() {
  co_await settle();
  co_await open_->flush();
}

// A deferred stream still goes through the upgrade first, since the Close frame needs an open
// connection.
asio::awaitable<void> WsStream::shutdown() {
  co_await settle();
  co_await open_->shutdown();
}

}  // namespace vesk::transport
