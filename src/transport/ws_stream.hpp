// WsConnection: the open WebSocket connection over a stream, carrying bytes
// in Binary messages; WsStream: the ProxyStream the WebSocket layer returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/async/mutex.hpp"
#include "common/async/task.hpp"
#include "common/bytes/default_init_allocator.hpp"
#include "common/crypto/random.hpp"
#include "common/io_error.hpp"
#include "common/stream/proxy_stream.hpp"
#include "transport/ws_frame.hpp"
#include "transport/ws_handshake.hpp"

namespace vesk::transport {

// Bytes read from the inner stream at a time.
inline constexpr std::size_t kWsReadBufferSize = 131072;
// After a data frame of at least this many bytes, the next head is read on
// its own, so that the payload behind it goes from the inner stream to the
// reader's buffer without a copy through ours.
inline constexpr std::size_t kWsDirectReadMin = 16384;

class WsConnection {
 public:
  // `leftover`: bytes that came after the handshake's head. A client masks
  // what it sends with keys drawn from `random`; a server (the tests' far
  // end) sends unmasked frames.
  WsConnection(common::BoxedStream inner, std::span<const std::uint8_t> leftover, WsRole role = WsRole::Client,
               common::crypto::RandomSource& random = common::crypto::system_random());

  // read hands out Binary payloads piece by piece as they arrive, skipping
  // empty ones; 0 after a Close or the end of the inner stream. A Ping is
  // answered with a Pong only when no write is in flight. Errors: IoError
  // InvalidData "ws: unexpected text frame"; IoError Other for protocol
  // faults (see parse_ws_frame_head; a message over kWsMaxMessageSize);
  // the inner stream's errors as they are.
  boost::asio::awaitable<std::size_t> read(boost::asio::mutable_buffer buf);
  // write sends all of `buf` as one Binary message (an empty one for an
  // empty buffer) and reports its length. Cancelled once the message is
  // framed, it still reports the length; the rest of the frame leaves before
  // anything else. After shutdown: IoError Other "Sending after closing is
  // not allowed".
  boost::asio::awaitable<std::size_t> write(boost::asio::const_buffer buf);
  boost::asio::awaitable<void> flush();
  // shutdown sends a Close without status once; later calls only flush.
  // Failures are logged at debug as "websocket close error: {}" and thrown.
  boost::asio::awaitable<void> shutdown();

  common::ProxyStream& inner() noexcept { return *inner_; }

 private:
  std::span<const std::uint8_t> available() const noexcept { return {in_.data() + in_begin_, in_end_ - in_begin_}; }
  // fill reads at most `limit` more bytes into the buffer.
  boost::asio::awaitable<bool> fill(std::size_t limit = kWsReadBufferSize);
  boost::asio::awaitable<void> drain();
  void stage(WsOpcode op, std::span<const std::uint8_t> payload);
  boost::asio::awaitable<void> answer_ping(std::span<const std::uint8_t> payload);

  common::BoxedStream inner_;
  WsRole role_;
  common::crypto::RandomSource* random_;

  common::UninitBytes in_;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  // The data frame being handed out.
  std::uint64_t frame_left_ = 0;
  std::uint64_t frame_offset_ = 0;
  std::optional<std::array<std::uint8_t, 4>> frame_mask_;
  bool in_message_ = false;  // a Binary message awaits its continuation frames
  std::uint64_t message_size_ = 0;
  bool ended_ = false;
  bool bulk_frames_ = false;  // the last data frame was at least kWsDirectReadMin

  common::UninitBytes out_;  // framed bytes not yet taken by the inner stream
  std::size_t out_pos_ = 0;
  common::AsyncMutex send_;
  bool close_sent_ = false;
};

// The whole client handshake must finish within this.
inline constexpr std::chrono::seconds kWsUpgradeTimeout{10};
// ws_upgrade_timed_out_text: "ws upgrade timed out after 10s".
std::string ws_upgrade_timed_out_text();

// A failed client handshake: the stream's I/O error, or the check's text.
using WsHandshakeFailure = std::variant<common::IoError, std::string>;
using WsHandshakeResult = std::expected<std::unique_ptr<WsConnection>, WsHandshakeFailure>;

// ws_client_handshake writes `request`, reads the answer's head and checks
// it; the connection keeps the bytes that followed the head. No time-out.
boost::asio::awaitable<WsHandshakeResult> ws_client_handshake(common::BoxedStream inner, WsRequest request,
                                                              common::crypto::RandomSource& random);

// What an early-data stream keeps until its upgrade starts.
struct WsDeferred {
  std::string uri;
  std::string host;
  WsHeaders extra;  // Host entries already removed
  std::string header_name;
  common::BoxedStream inner;
  std::size_t limit = 0;  // 1..=2048
  std::chrono::steady_clock::duration upgrade_timeout = kWsUpgradeTimeout;
};

class WsStream final : public common::ProxyStream {
 public:
  // Open: over a finished handshake.
  explicit WsStream(std::unique_ptr<WsConnection> open);
  // Deferred: the upgrade waits for early data. It starts once writes fill
  // `limit`, or on the first read, flush or shutdown, as a task on `ex`
  // (bounded by kWsUpgradeTimeout, see ws_layer.hpp) that the stream waits
  // for; a stream dropped meanwhile leaves the task to end on its own.
  WsStream(WsDeferred deferred, boost::asio::any_io_executor ex, common::crypto::RandomSource& random);
  ~WsStream() override;

  // Deferred: a write takes what fits below the limit and reports that.
  // Every operation waits for an upgrade under way; its failure comes back
  // once as the task's IoError (TimedOut "ws upgrade timed out after 10s",
  // the stream's error, or Other with the check's text), then as Other "ws
  // upgrade task already resolved". Open: see WsConnection.
  boost::asio::awaitable<std::size_t> read(boost::asio::mutable_buffer buf) override;
  boost::asio::awaitable<std::size_t> write(boost::asio::const_buffer buf) override;
  boost::asio::awaitable<void> flush() override;
  boost::asio::awaitable<void> shutdown() override;

  bool is_open() const noexcept { return open_ != nullptr; }

 private:
  using UpgradeResult = std::expected<std::unique_ptr<WsConnection>, common::IoError>;
  void start_upgrade();
  // settle: starts an upgrade still deferred and waits for one under way.
  boost::asio::awaitable<void> settle();

  std::optional<WsDeferred> deferred_;
  std::vector<std::uint8_t> early_;
  common::TaskHandle<UpgradeResult> upgrade_;
  bool resolved_ = false;
  std::unique_ptr<WsConnection> open_;
  boost::asio::any_io_executor ex_;
  common::crypto::RandomSource* random_ = nullptr;
};

}  // namespace vesk::transport
