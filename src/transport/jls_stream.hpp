// JlsStream: the record stream that the JLS plugin of the Shadowsocks
// outbound hands to the Shadowsocks protocol once its TLS 1.3 handshake is
// done: application data in TLS 1.3 records under the application traffic
// keys, with the server's post-handshake messages (tickets, KeyUpdate),
// close_notify and alerts handled. Passes the shared stream-contract suite
// (tests/support/stream_contract.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "common/stream/byte_queue.hpp"
#include "common/stream/proxy_stream.hpp"
#include "common/stream/record_io.hpp"
#include "common/stream/record_outbox.hpp"
#include "common/stream/transport_error.hpp"
#include "transport/tls13_record.hpp"

namespace vesk::transport {

// The longest record body accepted: 2^14 + 256, the most RFC 8446 5.2
// allows for a protected record.
inline constexpr std::size_t kJlsMaxRecordLen = 16640;
// Records in a row that bring no application data (ChangeCipherSpec, empty
// application data, post-handshake messages) before reading fails.
inline constexpr std::uint8_t kJlsMaxUselessRecords = 32;
// Decrypted post-handshake bytes held while a message is incomplete.
inline constexpr std::size_t kJlsPostHandshakeCap = 65540;
// Application data is sealed in records of at most this many bytes.
inline constexpr std::size_t kJlsWritePiece = 16384;
// A write first drains the sealed records queued beyond this many bytes.
inline constexpr std::size_t kJlsQueueThreshold = 262144;

// Concurrency: one read and one write (or flush, or shutdown) may be in
// flight together. The read path also produces records (KeyUpdate answers),
// so the write keys sit behind the short lock of the sealed records' queue
// (common::RecordOutbox); the reader's records go out beside its reads, so
// it never waits behind a writer or for the server to take them.
//
// Cancellation: a cancelled read loses nothing (a partial record stays in the
// reader's state). A write whose data was sealed counts as written even when
// it is cancelled while its records are sent: it returns the full count, and
// the records still queued go out with the next operation. A write cancelled
// before sealing (while it waits for a long queue to drain) accepted nothing.
//
// Errors are IoError: InvalidData for oversized records, failed decryption,
// malformed post-handshake data and too many useless records (texts: "jls:
// record too large", the TransportError display of the open or processing
// failure, "jls: too many useless records"); ConnectionAborted for an alert
// other than close_notify; BrokenPipe "jls: write after close_notify";
// WriteZero "jls: write zero"; Other for a failed seal. The stream is not
// used after an error.
class JlsStream final : public common::ProxyStream {
 public:
  // Takes the inner stream after the handshake, the read keys (from the
  // server application traffic secret), the write keys (from the client
  // application traffic secret) and `prefix`: bytes the handshake read from
  // `inner` past its last record, read before `inner` is.
  JlsStream(common::BoxedStream inner, Tls13TrafficKeys read_keys, Tls13TrafficKeys write_keys,
            common::ByteQueue prefix = {});
  ~JlsStream() override;
  JlsStream(const JlsStream&) = delete;
  JlsStream& operator=(const JlsStream&) = delete;

  // read returns decrypted application data; 0 once close_notify (or the end
  // of the inner stream at a record boundary) was received and everything
  // before it was read.
  boost::asio::awaitable<std::size_t> read(boost::asio::mutable_buffer buf) override;
  // write seals `buf` in records of at most kJlsWritePiece bytes, queues them
  // and sends the queue; returns buf.size().
  boost::asio::awaitable<std::size_t> write(boost::asio::const_buffer buf) override;
  // flush sends the queued records, then flushes the inner stream.
  boost::asio::awaitable<void> flush() override;
  // shutdown sends close_notify (once), the queued records before it, then
  // shuts the inner stream's write direction.
  boost::asio::awaitable<void> shutdown() override;

 private:
  friend std::expected<std::size_t, common::TransportError> jls_process_record(
      JlsStream& stream, std::uint8_t content_type, std::span<const std::uint8_t> plaintext);

  // seal_application_data queues `data` in sealed records.
  void seal_application_data(std::span<const std::uint8_t> data);

  common::BoxedStream inner_;
  // The sealed records not yet written; its lock also guards the fields
  // marked shared below.
  common::RecordOutbox outbox_;

  // Read direction: touched by the reader only.
  Tls13TrafficKeys read_keys_;
  common::RecordReadState record_;
  common::ByteQueue prefix_;
  common::ByteQueue post_handshake_;
  // Application data decrypted in place in record_.buf, not yet delivered.
  std::span<std::uint8_t> plaintext_;
  bool close_notify_received_ = false;
  std::uint8_t useless_records_ = 0;

  // Shared by both directions, under the outbox's lock.
  Tls13TrafficKeys write_keys_;
  bool close_notify_sent_ = false;
};

// jls_process_record handles one decrypted record of any inner type but
// application data: an alert (close_notify ends reading; any other fails
// with "jls: TLS alert: [level, description]"), or handshake bytes, whose
// whole messages it consumes: KeyUpdate updates the read keys and, when the
// server asks, queues a KeyUpdate sealed under the current write keys and
// updates those; other messages (NewSessionTicket) are dropped. It returns
// the number of handshake messages consumed. Errors (Tls): "jls: TLS alert:
// ...", "jls: post-handshake buffer overflow", "jls: malformed KeyUpdate
// body [..]", "jls: unexpected inner record type <n>". The JLS dial calls it
// once with the handshake plaintext that followed the server Finished (type
// 22) before the stream is used; the stream's read path calls it after that.
std::expected<std::size_t, common::TransportError> jls_process_record(JlsStream& stream,
                                                                     std::uint8_t content_type,
                                                                     std::span<const std::uint8_t> plaintext);

}  // namespace vesk::transport
