// WsConnection: the open WebSocket connection over a stream, carrying bytes
// in Binary messages; WsStream: the ProxyStream the WebSocket layer returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/async/mutex.hpp"
#include "common/crypto/random.hpp"
#include "common/stream/proxy_stream.hpp"
#include "transport/ws_frame.hpp"

namespace vesk::transport {

// Bytes read from the inner stream at a time.
inline constexpr std::size_t kWsReadBufferSize = 131072;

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
  boost::asio::awaitable<bool> fill();
  boost::asio::awaitable<void> drain();
  void stage(WsOpcode op, std::span<const std::uint8_t> payload);
  boost::asio::awaitable<void> answer_ping(std::span<const std::uint8_t> payload);

  common::BoxedStream inner_;
  WsRole role_;
  common::crypto::RandomSource* random_;

  std::vector<std::uint8_t> in_;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  // The data frame being handed out.
  std::uint64_t frame_left_ = 0;
  std::uint64_t frame_offset_ = 0;
  std::optional<std::array<std::uint8_t, 4>> frame_mask_;
  bool in_message_ = false;  // a Binary message awaits its continuation frames
  std::uint64_t message_size_ = 0;
  bool ended_ = false;

  std::vector<std::uint8_t> out_;  // framed bytes not yet taken by the inner stream
  std::size_t out_pos_ = 0;
  common::AsyncMutex send_;
  bool close_sent_ = false;
};

class WsStream final : public common::ProxyStream {
 public:
  explicit WsStream(std::unique_ptr<WsConnection> open);

  boost::asio::awaitable<std::size_t> read(boost::asio::mutable_buffer buf) override;
  boost::asio::awaitable<std::size_t> write(boost::asio::const_buffer buf) override;
  boost::asio::awaitable<void> flush() override;
  boost::asio::awaitable<void> shutdown() override;

 private:
  std::unique_ptr<WsConnection> open_;
};

}  // namespace vesk::transport
