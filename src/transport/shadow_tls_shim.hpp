// ShadowTlsShim: the stream between the TLS library and the connection to
// the shadow-tls server while the cover handshake runs. Version 1 passes
// bytes through, version 2 also hashes what the server sends, version 3
// patches the ClientHello and checks and unmasks the server's records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "common/crypto/random.hpp"
#include "common/stream/byte_queue.hpp"
#include "common/stream/proxy_stream.hpp"
#include "common/stream/record_io.hpp"
#include "transport/shadow_tls_wire.hpp"

namespace vesk::transport {

// Concurrency: the library's handshake drives the shim one operation at a
// time; it is not a full-duplex stream.
//
// Errors: the inner stream's; in version 3 those of the ClientHello patch
// and of the server record checks (shadow_tls_wire.hpp) and IoError
// UnexpectedEof "shadow-tls: EOF mid-record" for any end of the inner
// stream. Cancellation loses nothing: bytes the library wrote count as
// written once queued, and a read resumes the record it was assembling.
class ShadowTlsShim final : public common::ProxyStream {
 public:
  // Version 1: bytes pass unchanged.
  struct Plain {};
  // Version 2: every byte received is fed into `hmac`.
  struct Hashing {
    ShadowTlsHmac hmac;
  };
  using Mode = std::variant<Plain, Hashing, ShadowTlsV3State>;

  // Takes `inner`; `rng` (the ClientHello's random bytes) must outlive the shim.
  ShadowTlsShim(common::BoxedStream inner, Mode mode,
                common::crypto::RandomSource& rng = common::crypto::system_random());

  // read serves bytes already received and processed, then reads more: up to
  // 8192 bytes (versions 1 and 2) or one whole record (version 3).
  boost::asio::awaitable<std::size_t> read(boost::asio::mutable_buffer buf) override;
  // write: versions 1 and 2 write through. Version 3 takes all of `buf`,
  // patches every ClientHello among the whole records it completes and sends
  // them; part of a record waits for the rest.
  boost::asio::awaitable<std::size_t> write(boost::asio::const_buffer buf) override;
  boost::asio::awaitable<void> flush() override;
  boost::asio::awaitable<void> shutdown() override;

  Mode& mode() noexcept { return mode_; }
  // v3_state: the version-3 state, or null in the other versions.
  ShadowTlsV3State* v3_state() noexcept { return std::get_if<ShadowTlsV3State>(&mode_); }
  // take_inner hands the inner stream over (null once taken).
  common::BoxedStream take_inner() noexcept { return std::move(inner_); }
  // take_ready hands over the bytes received and not yet read.
  common::ByteQueue take_ready() noexcept { return std::move(ready_); }

 private:
  // split_records moves every whole record of pending_ to outgoing_,
  // ClientHellos patched.
  void split_records();

  Mode mode_;
  common::crypto::RandomSource& rng_;
  common::ByteQueue outgoing_;
  common::RecordReadState record_;
  common::ByteQueue ready_;
  common::ByteQueue pending_;
  std::vector<std::uint8_t> scratch_;
  common::BoxedStream inner_;
};

}  // namespace vesk::transport
