// The data streams of shadow-tls once the cover handshake is done: version 2
// (plain application data records, the first one tagged) and version 3
// (every record tagged with a chained HMAC, both ways). Both pass the shared
// stream-contract suite (tests/support/stream_contract.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "common/crypto/random.hpp"
#include "common/stream/byte_queue.hpp"
#include "common/stream/proxy_stream.hpp"
#include "common/stream/record_io.hpp"
#include "common/stream/record_outbox.hpp"
#include "transport/shadow_tls_wire.hpp"

namespace vesk::transport {

// ShadowTlsDataStream: what both versions share: the record reader's state,
// and the queue of framed records with its one writer.
//
// Concurrency: one read and one write (or flush, or shutdown) may be in
// flight together. The read path of version 3 also writes (the bogus alert),
// so framed records wait in a queue under a short lock (common::RecordOutbox);
// whoever writes to the inner stream holds the drain lock and moves the
// queue into a buffer of its own before writing it, so the other direction
// can go on queueing, and the reader never waits on a write.
//
// Cancellation: a cancelled read loses nothing (the partial record stays in
// the reader's state). A write counts its bytes as written once they are
// framed: cancelled while the records go out, it returns the full count and
// the next operation sends the rest first. A write cancelled while an
// earlier queue drains has accepted nothing.
class ShadowTlsDataStream : public common::ProxyStream {
 public:
  ~ShadowTlsDataStream() override;
  ShadowTlsDataStream(const ShadowTlsDataStream&) = delete;
  ShadowTlsDataStream& operator=(const ShadowTlsDataStream&) = delete;

  // write finishes the queue, frames all of `buf` and sends it; returns
  // buf.size(). An error of the inner stream while the records go out is
  // thrown instead of the count.
  boost::asio::awaitable<std::size_t> write(boost::asio::const_buffer buf) final;
  // flush and shutdown finish the queue, then flush or shut down the inner
  // stream.
  boost::asio::awaitable<void> flush() final;
  boost::asio::awaitable<void> shutdown() final;

 protected:
  explicit ShadowTlsDataStream(common::BoxedStream inner);

  // frame appends `data`, or a leading part of it, as records; returns how
  // many bytes it took. Called by write with the drain lock held.
  virtual std::size_t frame(common::ByteQueue& out, std::span<const std::uint8_t> data) = 0;

  // deliver copies the rest of the current record into `buf`.
  std::size_t deliver(boost::asio::mutable_buffer buf);
  // queue_bogus_alert queues the bogus alert and sends it as far as the
  // inner stream takes it now, unless a write is under way (which sends it).
  boost::asio::awaitable<void> queue_bogus_alert(common::crypto::RandomSource& rng);

  common::BoxedStream inner_;
  common::RecordOutbox outbox_;
  // Read direction: touched by the reader only.
  common::RecordReadState record_;
  std::span<const std::uint8_t> data_;  // undelivered bytes of the record
  bool eof_ = false;
};

// ShadowTlsV2Stream: application data records both ways; the first record
// written carries the 8-byte first-write tag in front of the data.
// A first write above 65527 bytes takes 65527 of them (one full record), as
// a short write, rather than failing the connection.
// Errors (IoError): InvalidData "shadow-tls: unexpected TLS record type {}" for a received
// record that is not application data; "shadow-tls: EOF mid-record"; the
// inner stream's.
class ShadowTlsV2Stream final : public ShadowTlsDataStream {
 public:
  // `prefix`: bytes read from `inner` during the handshake, read first.
  ShadowTlsV2Stream(common::BoxedStream inner, std::array<std::uint8_t, kShadowTlsV2TagLen> first_tag,
                    common::ByteQueue prefix = {});

  // read returns the bodies of the server's records; 0 when the inner stream
  // ends at a record boundary.
  boost::asio::awaitable<std::size_t> read(boost::asio::mutable_buffer buf) override;

 private:
  std::size_t frame(common::ByteQueue& out, std::span<const std::uint8_t> data) override;

  common::ByteQueue prefix_;
  bool first_write_ = true;
  std::array<std::uint8_t, kShadowTlsV2TagLen> first_tag_;
};

// ShadowTlsV3Stream: records tagged with hmac_c on the way out, checked
// against hmac_s on the way in; every tag is fed back into its HMAC. Until
// the first record that is not one, records tagged under hmac_sr (the end
// of the server's handshake) are skipped.
// Errors (IoError): ConnectionAborted "shadow-tls: remote alert"; InvalidData
// "shadow-tls: unexpected TLS record type {}" and "shadow-tls: application
// data verification failed", both after queueing the bogus alert; "shadow-tls:
// EOF mid-record"; the inner stream's. After an error the stream is done.
class ShadowTlsV3Stream final : public ShadowTlsDataStream {
 public:
  // `rng` (the bogus alert) must outlive the stream.
  ShadowTlsV3Stream(common::BoxedStream inner, std::optional<ShadowTlsHmac> hmac_sr, ShadowTlsHmac hmac_c,
                    ShadowTlsHmac hmac_s, common::crypto::RandomSource& rng = common::crypto::system_random());

  // read returns the data of the server's records; 0 when the inner stream
  // ends at a record boundary.
  boost::asio::awaitable<std::size_t> read(boost::asio::mutable_buffer buf) override;

 private:
  std::size_t frame(common::ByteQueue& out, std::span<const std::uint8_t> data) override;

  std::optional<ShadowTlsHmac> hmac_sr_;  // consulted while set
  ShadowTlsHmac hmac_c_;                  // the writer's
  ShadowTlsHmac hmac_s_;                  // the reader's
  common::crypto::RandomSource& rng_;
};

}  // namespace vesk::transport
