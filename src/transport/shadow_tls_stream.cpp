/*
 * Turns the caller's bytes into TLS-looking records and back once the handshake is over. write is
 * shared: it takes the drain lock, lets the version's frame build records in the outbox, then
 * sends them. Each version has its own read, which fetches one record into record_, checks it, and
 * lets data_ view its payload until deliver has handed everything out. Reads also push queued
 * records along, since a cancelled write can leave some behind.
 */
#include "transport/shadow_tls_stream.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "common/io_error.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
using common::IoError;
using common::IoErrorKind;

constexpr std::string_view kShadowTlsStreamLabel = "shadow-tls";

IoError unexpected_type(std::uint8_t type) {
  return IoError(IoErrorKind::InvalidData, fmt::format("shadow-tls: unexpected TLS record type {}", type));
}

// Version 3 passes no such check to read_record: it tells alerts from other types and queues a
// bogus alert before it throws.
const common::RecordHeaderCheck kApplicationDataOnly =
    [](std::span<const std::uint8_t, common::kTlsRecordHeaderLen> h) {
      if (h[0] != kShadowTlsApplicationData) throw unexpected_type(h[0]);
    };

}  // namespace

// outbox_ is built from *inner_, so inner_ must not be null and must stay declared before outbox_.
ShadowTlsDataStream::ShadowTlsDataStream(common::BoxedStream inner)
    : inner_(std::move(inner)), outbox_(*inner_, kShadowTlsStreamLabel, "shadow-tls: write zero") {}

ShadowTlsDataStream::~ShadowTlsDataStream() = default;

asio::awaitable<std::size_t> ShadowTlsDataStream::write(asio::const_buffer buf) {
  if (buf.size() == 0) co_return 0;
  // Held until write returns, so the records of two writers cannot mix on the wire.
  auto guard = co_await outbox_.lock_drain();
  // Records of an earlier write go first; cancelled here, nothing is taken.
  co_await outbox_.send_held();
  std::size_t taken = 0;
  {
    // This scope releases the queue before the send below suspends, so the reader can still queue
    // an alert meanwhile.
    auto locked = outbox_.lock();
    // In version 3 framing advances the chained HMAC. Framing the same bytes again would give them
    // other tags, so from here on they count as taken.
    taken = frame(locked.queue(), {static_cast<const std::uint8_t*>(buf.data()), buf.size()});
  }
  try {
    co_await outbox_.send_held();
  } catch (const boost::system::system_error& e) {
    // The bytes are framed: they were written, and the caller sees the
    // cancellation at its next step.
    if (e.code() != asio::error::operation_aborted) throw;
  }
  co_return taken;
}

asio::awaitable<void> ShadowTlsDataStream::flush() {
  co_await outbox_.send();
  co_await inner_->flush();
}

asio::awaitable<void> ShadowTlsDataStream::shutdown() {
  co_await outbox_.send();
  co_await inner_->shutdown();
}

// A 1000-byte payload read with a 600-byte buffer gives 600 bytes, then 400. data_ points into
// record_.buf, so the next record may be read only when data_ is empty; the loops in both reads
// keep to that.
std::size_t ShadowTlsDataStream::deliver(asio::mutable_buffer buf) {
  const std::size_t n = std::min(buf.size(), data_.size());
  std::memcpy(buf.data(), data_.data(), n);
  data_ = data_.subspan(n);
  return n;
}

asio::awaitable<void> ShadowTlsDataStream::queue_bogus_alert(common::crypto::RandomSource& rng) {
  {
    auto locked = outbox_.lock();
    shadow_tls_bogus_alert(locked.queue(), rng);
  }
  co_await outbox_.send_ready();
}

ShadowTlsV2Stream::ShadowTlsV2Stream(common::BoxedStream inner, std::array<std::uint8_t, kShadowTlsV2TagLen> first_tag,
                                     common::ByteQueue prefix)
    : ShadowTlsDataStream(std::move(inner)), prefix_(std::move(prefix)), first_tag_(first_tag) {}

// A first write of 70000 bytes returns 65527; the caller's next write brings the other 4473,
// framed without the tag.
std::size_t ShadowTlsV2Stream::frame(common::ByteQueue& out, std::span<const std::uint8_t> data) {
  if (first_write_) {
    // The tagged record's length field holds at most 65535: a longer first
    // write goes out in part, and its rest in the records of later writes.
    data = data.first(std::min(data.size(), kShadowTlsMaxRecordLen - kShadowTlsV2TagLen));
    shadow_tls_v2_frame_first(out, first_tag_, data);
    // Cleared after the framing, so if that throws the tag is still due.
    first_write_ = false;
    return data.size();
  }
  shadow_tls_v2_frame(out, data);
  return data.size();
}

asio::awaitable<std::size_t> ShadowTlsV2Stream::read(asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return 0;
  // Records a cancelled write left queued go out as far as they can now,
  // the rest beside the record reads.
  co_await outbox_.send_ready();
  // A record with an empty body goes round again, because returning 0 would look like the end of
  // the stream.
  while (data_.empty()) {
    // The end is remembered, so later reads return 0 without asking the inner stream again.
    if (eof_) co_return 0;
    const auto got = co_await outbox_.read_record(record_, &kApplicationDataOnly, &prefix_,
                                                  /*eof_at_boundary_is_clean=*/true);
    if (got == common::RecordRead::CleanEof) {
      eof_ = true;
      co_return 0;
    }
    data_ = std::span(record_.buf).subspan(common::kTlsRecordHeaderLen);
  }
  co_return deliver(buf);
}

ShadowTlsV3Stream::ShadowTlsV3Stream(common::BoxedStream inner, std::optional<ShadowTlsHmac> hmac_sr,
                                     ShadowTlsHmac hmac_c, ShadowTlsHmac hmac_s, common::crypto::RandomSource& rng)
    : ShadowTlsDataStream(std::move(inner)),
      hmac_sr_(std::move(hmac_sr)),
      hmac_c_(std::move(hmac_c)),
      hmac_s_(std::move(hmac_s)),
      rng_(rng) {}

std::size_t ShadowTlsV3Stream::frame(common::ByteQueue& out, std::span<const std::uint8_t> data) {
  // The writer touches hmac_c_ alone and the reader the other two, so both directions can run at
  // once without a lock around the HMACs.
  shadow_tls_v3_frame(out, hmac_c_, data);
  return data.size();
}

asio::awaitable<std::size_t> ShadowTlsV3Stream::read(asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return 0;
  co_await outbox_.send_ready();
  while (data_.empty()) {
    if (eof_) co_return 0;
    const auto got = co_await outbox_.read_record(record_, nullptr, nullptr, /*eof_at_boundary_is_clean=*/true);
    if (got == common::RecordRead::CleanEof) {
      eof_ = true;
      co_return 0;
    }
    const std::span<const std::uint8_t> record(record_.buf);
    const std::uint8_t type = record[0];
    if (type == kShadowTlsAlert) throw IoError(IoErrorKind::ConnectionAborted, "shadow-tls: remote alert");
    if (type != kShadowTlsApplicationData) {
      co_await queue_bogus_alert(rng_);
      throw unexpected_type(type);
    }
    // The rest of the server's handshake, tagged under hmac_sr, may still
    // arrive before its first data record.
    if (hmac_sr_) {
      // The check feeds the payload into hmac_sr_ even when it fails, so the first mismatch ends
      // its use for good. The same record is then tried against hmac_s_.
      if (shadow_tls_v3_verify(*hmac_sr_, record)) continue;
      hmac_sr_.reset();
    }
    const bool valid = shadow_tls_v3_verify(hmac_s_, record);
    // shadow_tls_v3_verify adds only the payload, so the tag is chained in here, ready for the
    // next record. The size test keeps the subspan inside a record too short to hold a tag.
    if (record.size() >= kShadowTlsV3Overhead)
      hmac_s_.update(record.subspan(common::kTlsRecordHeaderLen, kShadowTlsTagLen));
    if (!valid) {
      co_await queue_bogus_alert(rng_);
      throw IoError(IoErrorKind::InvalidData, "shadow-tls: application data verification failed");
    }
    // A record that holds only a tag leaves data_ empty, and the loop reads on.
    data_ = record.subspan(kShadowTlsV3Overhead);
  }
  co_return deliver(buf);
}

}  // namespace vesk::transport
