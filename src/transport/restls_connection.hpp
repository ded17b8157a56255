// RestlsConnection: the stream the restls handshake hands over. Once the
// server proved itself it carries tagged records (restls_wire.hpp) shaped by
// the script, takes records that fail the tag for the cover server's and
// opens them with the TLS session's own keys; otherwise (cover mode) it is a
// plain TLS connection under those keys. Passes the shared stream-contract
// suite (tests/support/stream_contract.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "common/async/notify.hpp"
#include "common/stream/byte_queue.hpp"
#include "common/stream/proxy_stream.hpp"
#include "common/stream/record_outbox.hpp"
#include "common/stream/record_io.hpp"
#include "transport/restls_script.hpp"
#include "transport/restls_tls12.hpp"
#include "transport/restls_wire.hpp"
#include "transport/tls13_record.hpp"

namespace vesk::transport {

// Bounds: held plaintext and queued output before writers are pushed back
// (and response records stop), pending cover handshake bytes, useless
// records in a row, and record bodies read (TLS 1.3, TLS 1.2).
inline constexpr std::size_t kRestlsQueueBound = 262144;
inline constexpr std::size_t kRestlsCoverHandshakeCap = 65540;
inline constexpr std::uint8_t kRestlsMaxUselessRecords = 32;
inline constexpr std::size_t kRestlsMaxRecord13 = 16640;
inline constexpr std::size_t kRestlsMaxRecord12 = 18432;

// RestlsCoverCipher: one direction of the TLS session's record protection.
class RestlsCoverCipher {
 public:
  explicit RestlsCoverCipher(Tls13TrafficKeys keys) : keys_(std::move(keys)) {}
  explicit RestlsCoverCipher(Tls12RecordKeys keys) : keys_(std::move(keys)) {}

  struct Opened {
    std::uint8_t content_type = 0;
    std::span<const std::uint8_t> data;  // into `record` or `scratch`
  };
  // open authenticates a whole record (decrypting it in place under TLS 1.3,
  // into `scratch` under TLS 1.2); nothing when it does not open.
  std::optional<Opened> open(std::span<std::uint8_t> record, std::vector<std::uint8_t>& scratch);
  // seal appends `data` as application-data records of at most 16384 bytes;
  // false when a piece failed (the pieces before it stay).
  bool seal(std::span<const std::uint8_t> data, common::ByteQueue& out);
  // close appends the sealed close_notify alert, if it seals.
  void close(common::ByteQueue& out);
  // update_read_keys: TLS 1.3 key update of these (read) keys.
  void update_read_keys();
  // key_update_record: TLS 1.3 KeyUpdate sealed under these (write) keys,
  // which then move on.
  std::optional<std::vector<std::uint8_t>> key_update_record();

  bool tls12() const noexcept { return std::holds_alternative<Tls12RecordKeys>(keys_); }

 private:
  bool seal_piece(std::uint8_t type, std::span<const std::uint8_t> data, common::ByteQueue& out);
  std::variant<Tls13TrafficKeys, Tls12RecordKeys> keys_;
};

// RestlsConnectionParams: what the handshake found.
struct RestlsConnectionParams {
  common::BoxedStream inner;
  RestlsKeys keys;
  RestlsScript script;
  bool authenticated = false;
  bool tls12 = false;
  // TLS 1.2: the server's tagged records carry no explicit nonce.
  bool server_records_without_nonce = false;
  std::optional<RestlsCoverCipher> read_cover;
  std::optional<RestlsCoverCipher> write_cover;
  // TLS 1.2: the explicit nonce that cover records are opened with.
  std::uint64_t cover_read_counter = 0;
  // Covered by the first client record's MAC (the client Finished record).
  std::vector<std::uint8_t> mac_prefix;
  // Handshake bytes that followed the server Finished.
  std::vector<std::uint8_t> cover_handshake;
};

// Concurrency: one read and one write (or flush, or shutdown) may be in
// flight together. Both seal records (the reader seals held data and answers
// to the server's response requests), so sealing sits behind the output
// queue's short lock (common::RecordOutbox), and the reader's records go out
// beside its reads, never making it wait for the server to take them.
// A write that must wait for the server's answer suspends on a notify that
// the reader fires after sealing the held data.
//
// Cancellation: a cancelled read loses nothing; a write whose data was taken
// counts as written even when cancelled while its records are sent (the
// next operation sends them); a write cancelled while it waits for room
// took nothing.
//
// Errors are IoError, kind InvalidData unless said otherwise: "restls:
// record too large", "restls: alert record" (ConnectionAborted), "restls:
// record failed authentication", "restls: bad cover record", "restls: cover
// alert" (ConnectionAborted), "restls: cover record type <n>"
// (ConnectionAborted), "restls: oversized cover handshake message",
// "restls: cover renegotiation unsupported", "restls: too many useless
// records"; on writes "restls: no cover cipher" (BrokenPipe) and "restls:
// cover seal failed"; and the inner stream's.
class RestlsConnection final : public common::ProxyStream {
 public:
  explicit RestlsConnection(RestlsConnectionParams params);
  ~RestlsConnection() override;
  RestlsConnection(const RestlsConnection&) = delete;
  RestlsConnection& operator=(const RestlsConnection&) = delete;

  boost::asio::awaitable<std::size_t> read(boost::asio::mutable_buffer buf) override;
  boost::asio::awaitable<std::size_t> write(boost::asio::const_buffer buf) override;
  boost::asio::awaitable<void> flush() override;
  // shutdown seals held data even while waiting for the server's answer (so
  // nothing written is lost), adds the cover close_notify once, sends the
  // queue and shuts the inner stream's write direction. Likewise, once the
  // read side has ended (end of stream or an error) no answer can come, and
  // held data and later writes are sealed without waiting.
  boost::asio::awaitable<void> shutdown() override;

  bool authenticated() const noexcept { return authenticated_; }

  // restls_process_cover_handshake takes decrypted cover handshake bytes
  // and handles each whole message: HelloRequest fails, KeyUpdate updates the
  // read keys (and, when asked, queues our own), the rest is dropped.
  // Returns the number of whole messages handled; throws IoError.
  std::size_t restls_process_cover_handshake(std::span<const std::uint8_t> bytes);

 private:
  // Sealing into the output queue; the caller holds the outbox's lock.
  bool seal_pending_locked(common::ByteQueue& out, bool ignore_hold);
  std::size_t seal_from_locked(common::ByteQueue& out, std::span<const std::uint8_t> src, bool ignore_hold);
  void accept_data_locked(common::ByteQueue& out, std::span<const std::uint8_t> data);
  void seal_padding_locked(common::ByteQueue& out, std::size_t count);
  void seal_plan_locked(common::ByteQueue& out, const RecordPlan& plan, std::span<const std::uint8_t> data);
  std::size_t overhead() const noexcept { return tls12_ ? kRestlsOverhead12 : kRestlsOverhead13; }

  // Reading.
  void count_useless(std::size_t n);
  void on_authenticated_record(std::span<std::uint8_t> record);
  void on_cover_fallback(std::span<std::uint8_t> record);
  void on_cover_mode_record(std::span<std::uint8_t> record);
  void on_cover_alert(std::span<const std::uint8_t> alert);

  // end_answers: the read side ended (end of stream or an error), so no
  // hold can be released by an answer any more; it ends here.
  void end_answers();
  // send_written: sends the queue after data was accepted; a cancellation
  // only stops the sending (the next operation sends the rest).
  boost::asio::awaitable<void> send_written();

  common::BoxedStream inner_;
  // The sealed records not yet written; its lock also guards the fields
  // marked shared below.
  common::RecordOutbox outbox_;
  const RestlsKeys keys_;
  const bool authenticated_;
  const bool tls12_;
  const bool server_nonce_;  // server tagged records carry an explicit nonce

  // Read direction: the reader's alone.
  common::RecordReadState record_;
  common::RecordHeaderCheck header_check_;
  common::ByteQueue readable_;
  std::vector<std::uint8_t> cover_handshake_;
  std::vector<std::uint8_t> scratch_;
  std::optional<RestlsCoverCipher> read_cover_;
  std::uint64_t read_counter_ = 0;
  std::uint64_t cover_read_counter_ = 0;
  std::uint8_t useless_ = 0;
  bool eof_ = false;
  // The caller's buffer while a record is handled, and what went there.
  std::span<std::uint8_t> direct_;
  std::size_t direct_len_ = 0;

  // Shared, under the outbox's lock.
  RestlsScript script_;
  common::ByteQueue pending_;  // accepted, not sealed
  std::vector<std::uint8_t> mac_prefix_;
  std::optional<RestlsCoverCipher> write_cover_;
  std::uint64_t write_counter_ = 0;
  bool holding_ = false;
  bool answers_ended_ = false;
  bool shutdown_started_ = false;

  common::Notify released_;
};

}  // namespace vesk::transport
