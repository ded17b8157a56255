// RecordOutbox: the output side of a record stream whose read path produces
// records too (key update answers, response records, alerts). Sealed records
// wait in a queue behind one short lock, which the owning stream may also
// use for what sealing needs (write keys, counters); the lock is never held
// across a suspension. One sender at a time holds the drain lock, moves the
// queue into a buffer of its own and writes it to the inner stream, so the
// other direction goes on queueing meanwhile.
//
// The reader never waits on a write to go on reading: what it queued goes
// out beside its next record read (read_record), or as far as the inner
// stream takes it at once (send_ready). Were it to wait for the peer to take
// its records, and the peer for it to read, both sides would stop with
// their buffers full.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/async/mutex.hpp"
#include "common/stream/byte_queue.hpp"
#include "common/stream/proxy_stream.hpp"
#include "common/stream/record_io.hpp"

namespace vesk::common {

class RecordOutbox {
 public:
  // `write_zero_text` is the message of the WriteZero error when the inner
  // stream accepts nothing; `label` is read_record's label. Both borrowed
  // for the outbox's life, as is `inner`.
  RecordOutbox(ProxyStream& inner, std::string_view label, std::string_view write_zero_text)
      : inner_(inner), label_(label), write_zero_text_(write_zero_text) {}
  RecordOutbox(const RecordOutbox&) = delete;
  RecordOutbox& operator=(const RecordOutbox&) = delete;

  // Locked: the queue, under the outbox's lock for as long as it lives.
  class Locked {
   public:
    ByteQueue& queue() noexcept { return queue_; }

   private:
    friend class RecordOutbox;
    Locked(std::mutex& mu, ByteQueue& queue) : lock_(mu), queue_(queue) {}
    std::unique_lock<std::mutex> lock_;
    ByteQueue& queue_;
  };
  Locked lock() { return Locked(mu_, queued_); }

  // has_output: records wait to be sent (queued, or left in the sender's
  // buffer by a cancelled or failed send).
  bool has_output();

  // lock_drain waits for the turn to write to the inner stream.
  boost::asio::awaitable<AsyncMutexGuard> lock_drain();
  // send_held writes until nothing is queued; the caller holds the drain
  // lock. What the inner stream has not taken when it fails or is cancelled
  // stays for the next send.
  boost::asio::awaitable<void> send_held();
  // send waits for the drain lock and sends everything queued.
  boost::asio::awaitable<void> send();

  // For the read path. send_ready writes what the inner stream takes without
  // waiting for its peer, unless a send is under way (which takes the rest).
  // read_record is read_tls_record on the inner stream, with the queue
  // going out beside it; the send ends when the record is in. Neither
  // reports a failed send: its bytes stay queued and the next write, flush
  // or shutdown meets the error.
  boost::asio::awaitable<void> send_ready();
  boost::asio::awaitable<RecordRead> read_record(RecordReadState& state, const RecordHeaderCheck* check_header,
                                                 ByteQueue* prefix, bool eof_at_boundary_is_clean);

 private:
  // Sending by the reader: only when no send is under way, else nothing.
  std::optional<AsyncMutexGuard> try_drain();
  boost::asio::awaitable<void> send_beside(AsyncMutexGuard guard);

  ProxyStream& inner_;
  const std::string_view label_;
  const std::string_view write_zero_text_;

  std::mutex mu_;
  ByteQueue queued_;        // under mu_
  bool sending_left_ = false;  // under mu_: sending_ still holds bytes

  AsyncMutex drain_lock_;
  ByteQueue sending_;  // the drain-lock holder's
};

}  // namespace vesk::common
