// BoringStream: a TLS connection of the library over any inner ProxyStream.
// The library works on the stream's own buffers and never blocks; the
// stream's coroutines move ciphertext between those buffers and the inner
// stream whenever the library wants to read or write.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "common/io_error.hpp"
#include "common/stream/proxy_stream.hpp"
#include "transport/boring_error.hpp"

struct ssl_st;

namespace vesk::transport {

struct BridgeBio;

struct SslFree {
  void operator()(ssl_st* ssl) const noexcept;
};
// SslPtr: an owned connection object of the library.
using SslPtr = std::unique_ptr<ssl_st, SslFree>;

// HandshakeFailure: why BoringStream::handshake ended without a connection.
struct HandshakeFailure {
  // Failed: the library reported an error (or the inner stream failed);
  // Interrupted: the library stopped for a reason this bridge cannot serve.
  enum class Kind { Failed, Interrupted };
  Kind kind = Kind::Failed;
  // The library's classification of the failure (SSL_get_error).
  int ssl_error = 0;
  // The library's error queue at the failure.
  BoringErrors errors;
  // Set when the inner stream failed; the handshake then stopped there.
  std::optional<common::IoError> io;
};

// Thread-safety: one read and one write may be in flight together (full
// duplex). Every library call on the connection is made under one short lock
// that is never held across a suspension, and only one coroutine at a time
// writes ciphertext to the inner stream. A read may find ciphertext that the
// library produced while reading (a key update, an alert) and sends it when
// no write is under way; otherwise the next write, flush or shutdown sends it.
class BoringStream final : public common::ProxyStream {
 public:
  // Takes ownership of `ssl` (configured, its role set, no transport yet) and
  // of `inner`; the connection's transport becomes this stream's buffers.
  BoringStream(SslPtr ssl, common::BoxedStream inner);
  ~BoringStream() override;
  BoringStream(const BoringStream&) = delete;
  BoringStream& operator=(const BoringStream&) = delete;

  // handshake runs the library's handshake over the inner stream until it
  // completes (nothing returned) or fails. It sets no time limit. Inner I/O
  // errors are returned in the failure, never thrown; cancellation unwinds.
  // Called once, before any other operation.
  boost::asio::awaitable<std::optional<HandshakeFailure>> handshake();

  // read: decrypted bytes, 0 at the peer's close_notify. After
  // switch_raw_read, bytes the library had already decrypted come first,
  // then reads go straight to the inner stream. Errors: the inner stream's
  // own; IoError UnexpectedEof "boring: unexpected EOF" when the inner stream
  // ends without close_notify; IoError Other "boring: <library error>" for
  // any other library failure.
  boost::asio::awaitable<std::size_t> read(boost::asio::mutable_buffer buf) override;
  // write encrypts at most 49152 bytes per call and returns once their
  // ciphertext has been handed to the inner stream. Bytes the library took
  // count as written: a write cancelled while their ciphertext goes out
  // returns their count and leaves the rest of that ciphertext queued, for the
  // next write, flush or shutdown to send first. A write cancelled before the
  // library took anything throws.
  // After switch_raw_write, writes go straight to the inner stream.
  boost::asio::awaitable<std::size_t> write(boost::asio::const_buffer buf) override;
  // flush sends queued ciphertext and flushes the inner stream.
  boost::asio::awaitable<void> flush() override;
  // shutdown sends close_notify (an already closed connection counts as
  // done), then shuts the inner stream down. After switch_raw_write only the
  // inner stream is shut down.
  boost::asio::awaitable<void> shutdown() override;
  // Both forwarded to the inner stream after switch_raw_write; the defaults
  // before.
  boost::asio::awaitable<std::size_t> write_vectored(
      std::span<const boost::asio::const_buffer> bufs) override;
  bool is_write_vectored() const override;

  // switch_raw_read makes later reads bypass TLS record processing. Refused
  // (false, with a warning) while received bytes wait undecrypted in the
  // library or in this stream's buffer. Never turns back.
  bool switch_raw_read();
  // switch_raw_write makes later writes, flushes and shutdown bypass TLS.
  // Refused (false, with a warning) while ciphertext of an accepted write is
  // still queued. Never turns back.
  bool switch_raw_write();
  bool is_raw_read() const noexcept { return raw_read_.load(std::memory_order_acquire); }
  bool is_raw_write() const noexcept { return raw_write_.load(std::memory_order_acquire); }

  // native_handle: the connection object, for queries made while no
  // operation is in flight.
  ssl_st* native_handle() const noexcept;
  common::ProxyStream& inner() noexcept { return *inner_; }
  // release_inner hands the inner stream back; the TLS stream can do nothing
  // afterwards. No operation may be in flight.
  common::BoxedStream release_inner() noexcept;

 private:
  struct Bridge;
  friend struct BridgeBio;

  boost::asio::awaitable<void> drain_out();
  boost::asio::awaitable<std::size_t> fill_in(std::size_t want);

  std::unique_ptr<Bridge> bridge_;
  common::BoxedStream inner_;
  std::atomic<bool> raw_read_{false};
  std::atomic<bool> raw_write_{false};
};

}  // namespace vesk::transport
