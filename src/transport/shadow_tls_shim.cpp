/*
 * Carries the cover handshake's bytes between the TLS library and the inner stream. Received bytes
 * pass through ready_, so one arrival can feed several small reads. In version 3, written bytes
 * wait in pending_ until split_records can move whole records to outgoing_, and read, flush and
 * shutdown send what is left there before they use the inner stream.
 */
#include "transport/shadow_tls_shim.hpp"

#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace vesk::transport {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kShadowTlsShimLabel = "shadow-tls";
// The most a version-1 or version-2 read takes from the inner stream.
constexpr std::size_t kShimReadChunk = 8192;
constexpr std::uint8_t kClientHello = 1;
constexpr std::size_t kShadowTlsShimHandshakeType = 5;

}  // namespace

ShadowTlsShim::ShadowTlsShim(common::BoxedStream inner, Mode mode, common::crypto::RandomSource& rng)
    : mode_(std::move(mode)), rng_(rng), inner_(std::move(inner)) {}

asio::awaitable<std::size_t> ShadowTlsShim::read(asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return 0;
  // A cancelled write can leave records here, and the server may answer only once it has them.
  co_await common::write_pending_bytes(*inner_, outgoing_, kShadowTlsShimLabel);
  if (ready_.empty()) {
    if (auto* state = v3_state()) {
      co_await common::read_tls_record(*inner_, record_, kShadowTlsShimLabel, nullptr, nullptr,
                                       /*eof_at_boundary_is_clean=*/false);
      // Runs on the whole record because it may change its length; if it throws, nothing of the
      // record reaches ready_.
      shadow_tls_process_server_record(*state, record_.buf);
      ready_.append(record_.buf);
    } else {
      scratch_.resize(kShimReadChunk);
      const std::size_t n = co_await inner_->read(asio::buffer(scratch_));
      if (n == 0) co_return 0;
      const auto got = std::span(scratch_).first(n);
      // Hashed on arrival, so the HMAC also covers bytes still waiting in ready_.
      if (auto* hashing = std::get_if<Hashing>(&mode_)) hashing->hmac.update(got);
      ready_.append(got);
    }
  }
  co_return ready_.take_into({static_cast<std::uint8_t*>(buf.data()), buf.size()});
}

void ShadowTlsShim::split_records() {
  for (;;) {
    const auto queued = pending_.front();
    if (queued.size() < common::kTlsRecordHeaderLen) return;
    // Length bytes 0x02 0x00 give 5 + 512 = 517 bytes in all.
    const std::size_t len = common::kTlsRecordHeaderLen + ((std::size_t{queued[3]} << 8) | queued[4]);
    if (queued.size() < len) return;
    const auto record = outgoing_.append_space(len);
    std::memcpy(record.data(), queued.data(), len);
    // The length test comes first because a record with an empty body has no handshake type byte
    // to look at.
    if (len > common::kTlsRecordHeaderLen && record[0] == kShadowTlsHandshake &&
        record[kShadowTlsShimHandshakeType] == kClientHello) {
      try {
        shadow_tls_patch_client_hello(record, *v3_state(), rng_);
      } catch (...) {
        // Takes the unpatched copy back so that no later operation sends it; pending_ still holds
        // the record.
        outgoing_.drop_back(len);
        throw;
      }
    }
    pending_.consume(len);
  }
}

asio::awaitable<std::size_t> ShadowTlsShim::write(asio::const_buffer buf) {
  if (buf.size() == 0) co_return 0;
  if (v3_state() == nullptr) co_return co_await inner_->write(buf);
  pending_.append({static_cast<const std::uint8_t*>(buf.data()), buf.size()});
  split_records();
  try {
    co_await common::write_pending_bytes(*inner_, outgoing_, kShadowTlsShimLabel);
  } catch (const boost::system::system_error& e) {
    // The bytes are queued: they were written, and the next operation sends
    // them first.
    if (e.code() != asio::error::operation_aborted) throw;
  }
  co_return buf.size();
}

asio::awaitable<void> ShadowTlsShim::flush() {
  co_await common::write_pending_bytes(*inner_, outgoing_, kShadowTlsShimLabel);
  co_await inner_->flush();
}

asio::awaitable<void> ShadowTlsShim::shutdown() {
  co_await common::write_pending_bytes(*inner_, outgoing_, kShadowTlsShimLabel);
  co_await inner_->shutdown();
}

}  // namespace vesk::transport
