// RealityStream: the stream the REALITY backend of TlsLayer returns after its
// handshake: TLS 1.3 application-data records under the application keys,
// with the server's post-handshake messages (tickets, KeyUpdate) and alerts
// handled, and the raw switches through which VLESS Vision turns reading or
// writing into plain byte copying once the tunnelled traffic is TLS itself.
// Passes the shared stream-contract suite (tests/support/stream_contract.hpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "common/stream/byte_queue.hpp"
#include "common/stream/proxy_stream.hpp"
#include "common/stream/record_io.hpp"
#include "common/stream/record_outbox.hpp"
#include "transport/tls13_record.hpp"

namespace vesk::transport {

// The longest record body read: 2^14 + 2048.
inline constexpr std::size_t kRealityMaxRecordLen = 18432;
// Application data is sealed in records of at most this many bytes.
inline constexpr std::size_t kRealityWritePiece = 16384;
// Decrypted post-handshake bytes held while a message is incomplete.
inline constexpr std::size_t kRealityPostHandshakeCap = 65540;

// Concurrency: one read and one write (or flush, or shutdown) may be in
// flight together. The read path also produces records (KeyUpdate answers),
// so the write keys sit behind the short lock of the output queue (the
// pending record and queued answers, common::RecordOutbox); the reader's
// answers go out beside its reads, never making it wait on a write.
//
// Cancellation: a cancelled read loses nothing. A write whose data was
// sealed counts as written even when it is cancelled while the record is
// sent: it returns its count and the rest goes out with the next operation.
//
// Errors are IoError: InvalidData "TLS record too large: <n>" (a body over
// kRealityMaxRecordLen), the TransportError display of a failed open, and
// "reality tls: malformed KeyUpdate body [..]" / "reality tls:
// post-handshake buffer overflow"; UnexpectedEof "reality tls: EOF
// mid-record" (the inner stream ends inside a record); ConnectionAborted
// "reality tls: TLS alert: [level, description]" (any alert but
// close_notify); WriteZero "reality tls: zero write"; Other for a failed
// seal. The stream is not used after an error.
class RealityStream final : public common::ProxyStream {
 public:
  // Takes the inner stream after the handshake and the application keys:
  // `read_keys` from the server's traffic secret, `write_keys` from ours.
  RealityStream(common::BoxedStream inner, RealityRecordKeys read_keys, RealityRecordKeys write_keys);
  ~RealityStream() override;
  RealityStream(const RealityStream&) = delete;
  RealityStream& operator=(const RealityStream&) = delete;

  // read returns decrypted application data; 0 once close_notify or the end
  // of the inner stream at a record boundary was reached. After
  // enable_raw_read, bytes already decrypted come first, then the inner
  // stream's bytes as they are.
  boost::asio::awaitable<std::size_t> read(boost::asio::mutable_buffer buf) override;
  // write seals up to kRealityWritePiece bytes of `buf` in one record and
  // sends it (after any record still pending); returns the count sealed.
  // After enable_raw_write, the pending output goes first and then `buf`
  // goes to the inner stream's write unchanged.
  boost::asio::awaitable<std::size_t> write(boost::asio::const_buffer buf) override;
  // flush sends the pending output, then flushes the inner stream.
  boost::asio::awaitable<void> flush() override;
  // shutdown sends the pending output, then shuts the inner stream's write
  // direction. No close_notify is sent.
  boost::asio::awaitable<void> shutdown() override;

  // The raw switches of VLESS Vision: set once, never cleared, no
  // precondition. After enable_raw_write no KeyUpdate answer is written (the
  // read keys still follow the server's updates), so no sealed record lands
  // in the raw byte stream.
  void enable_raw_read();
  void enable_raw_write();
  bool is_raw_read() const noexcept { return raw_read_.load(std::memory_order_acquire); }
  bool is_raw_write() const noexcept { return raw_write_.load(std::memory_order_acquire); }

 private:
  // handle_record acts on one whole record in record_.buf; true when it
  // left application data in plaintext_ or ended the stream.
  bool handle_record();
  void handle_post_handshake(std::span<const std::uint8_t> plaintext);

  common::BoxedStream inner_;
  // The output not yet written; its lock also guards the fields marked
  // shared below.
  common::RecordOutbox outbox_;

  // Read direction: touched by the reader only.
  RealityRecordKeys read_keys_;
  common::RecordReadState record_;
  common::ByteQueue post_handshake_;
  // Application data decrypted in place in record_.buf, not yet delivered.
  std::span<std::uint8_t> plaintext_;
  bool read_closed_ = false;
  std::atomic<bool> raw_read_{false};

  // Shared by both directions, under the outbox's lock.
  RealityRecordKeys write_keys_;
  std::atomic<bool> raw_write_{false};
};

}  // namespace vesk::transport
