/*
 * Runs a TLS 1.3 client handshake over a stream it owns and hands the stream back with the
 * application keys. Control goes through four steps that each rely on the one before: send the
 * hello, read the ServerHello and derive handshake keys, decrypt and check the server's flight,
 * judge its certificates, and only then send the client Finished. The steps share the transcript,
 * the raw bytes of the handshake messages in order, and each secret, signature and Finished value
 * depends on how far it has grown at that moment. So the point at which a message is appended
 * matters as much as the check itself. Protocol failures travel as returned errors, while stream
 * failures are thrown inside and converted once at the top.
 */
#include "transport/tls13_handshake.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <fmt/format.h>
#include <openssl/mem.h>

#include "common/asio_frame_warning.hpp"
#include "common/bytes/byte_writer.hpp"
#include "common/io_error.hpp"
#include "common/stream/stream_io.hpp"
#include "transport/tls13_key_schedule.hpp"
#include "transport/tls13_plaintext_reader.hpp"
#include "transport/tls13_server_flight.hpp"
#include "transport/tls13_server_hello.hpp"
#include "transport/tls13_signature.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
using common::TransportError;

// The result of one step: a value, or the error that ends the handshake.
template <class T = void>
using HandshakeStep = std::expected<T, TransportError>;

std::unexpected<TransportError> tls13_handshake_fail(std::string text) { return std::unexpected(TransportError::tls(std::move(text))); }

// `record` must hold at least the header's bytes; `first` with a fixed size does not report a
// shorter span.
std::span<const std::uint8_t, kTls13RecordHeaderLen> header_of(std::span<const std::uint8_t> record) {
  return record.first<kTls13RecordHeaderLen>();
}

// A handshake message: type, 24-bit length, body.
std::vector<std::uint8_t> handshake_message(std::uint8_t type, std::span<const std::uint8_t> body) {
  common::ByteWriter w(kTls13HandshakeHeaderLen + body.size());
  w.put_u8(type);
  w.put_u24_prefixed([&](common::ByteWriter& b) { b.put_bytes(body); });
  return *w.finish();  // our bodies are far below 2^24 bytes
}

// ClientHandshake: the whole state of one handshake, so that every
// suspension resumes where it stopped and cancellation drops it all.
class ClientHandshake {
 public:
  ClientHandshake(common::BoxedStream stream, Tls13ClientParams params)
      : stream_(std::move(stream)), params_(std::move(params)) {}

  // The certificates are judged after the server Finished is verified but before the client
  // Finished is sent, so a server that fails the policy never sees a completed handshake. An
  // exception other than IoError passes through to the caller.
  asio::awaitable<HandshakeStep<Tls13HandshakeResult>> run() {
    try {
      auto hello = co_await send_client_hello();
      if (!hello) co_return std::unexpected(std::move(hello.error()));
      auto server_hello = co_await read_server_hello(*hello);
      if (!server_hello) co_return std::unexpected(std::move(server_hello.error()));
      auto flight = co_await read_server_flight();
      if (!flight) co_return std::unexpected(std::move(flight.error()));
      if (auto judged = judge_certificates(); !judged) co_return std::unexpected(std::move(judged.error()));
      co_return co_await finish();
    } catch (const common::IoError& e) {
      co_return std::unexpected(TransportError::io(e));
    }
  }

 private:
  // 1. ClientHello (its random possibly a function of the message) and
  // ChangeCipherSpec, flushed.
  asio::awaitable<HandshakeStep<ClientHelloOffer>> send_client_hello() {
    const bool derived_random = static_cast<bool>(params_.client_random_from_hello);
    // The random cannot be an input to its own derivation, so the message is built with zeros at
    // bytes 6 to 37, given to the callback in that form, and then overwritten there with the
    // result.
    const Tls13Random zero{};
    auto offer = tls13_build_client_hello(params_.server_name, derived_random ? zero : params_.client_random,
                                          params_.session_id, params_.suites, params_.alpn,
                                          params_.session_ticket, params_.key_shares);
    if (!offer) co_return std::unexpected(std::move(offer.error()));
    if (derived_random) {
      const Tls13Random random = params_.client_random_from_hello(offer->message);
      std::ranges::copy(random, offer->message.begin() + kTls13RandomOffset);
    }
    // Wrapping must wait until the random is final, because the record takes a copy of the
    // message.
    auto record = tls13_client_hello_record(offer->message);
    if (!record) co_return std::unexpected(std::move(record.error()));
    co_await tls13_send_client_hello(*stream_, *record);
    // The transcript starts with the message as sent, final random included, and without the
    // 5-byte record header; record headers and ChangeCipherSpec never belong to it.
    transcript_ = offer->message;
    co_return offer;
  }

  // 2-6. ServerHello, its checks against the offer, the handshake keys.
  asio::awaitable<HandshakeStep<>> read_server_hello(const ClientHelloOffer& offer) {
    // `ccs_count_` is carried on into the encrypted flight, so ChangeCipherSpec records before and
    // after the ServerHello count towards one total.
    auto message = co_await tls13_read_handshake_message(*stream_, kTls13ServerHelloType, ccs_count_);
    if (!message) co_return std::unexpected(std::move(message.error()));
    auto info = tls13_parse_server_hello(*message);
    if (!info) co_return std::unexpected(std::move(info.error()));
    // The caller's hook sees the whole message, header included, ahead of the checks against the
    // offer, so its error wins when both would fail.
    if (params_.check_server_hello) {
      if (auto checked = params_.check_server_hello(*message); !checked) co_return checked;
    }
    // TLS 1.3 servers echo the client's session id unchanged; a different value means the answer
    // does not belong to this hello.
    if (!std::ranges::equal(info->session_id, offer.session_id))
      co_return tls13_handshake_fail("tls13: server did not echo the session_id");
    if (std::ranges::find(offer.suites, info->cipher_suite) == offer.suites.end())
      co_return tls13_handshake_fail(fmt::format("tls13: server chose an unoffered cipher suite 0x{:04x}", info->cipher_suite));
    // The server's public key is only usable with the private half of the same group, so the share
    // is looked up by group; a group that was not offered has no share to combine it with.
    const auto share = std::ranges::find(params_.key_shares, info->key_share_group, &Tls13KeyShare::group);
    if (share == params_.key_shares.end()) co_return tls13_handshake_fail("tls13: unoffered key_share group");
    auto shared = tls13_key_share_secret(*share, info->key_exchange);
    if (!shared) co_return std::unexpected(std::move(shared.error()));

    // Must precede the derivation below: the handshake secrets cover ClientHello and ServerHello
    // together.
    transcript_.insert(transcript_.end(), message->begin(), message->end());
    // Being offered is not enough, as the caller chooses the list; the code must also map to a
    // suite this client implements.
    auto suite = tls13_cipher_suite(info->cipher_suite);
    if (!suite) co_return std::unexpected(std::move(suite.error()));
    suite_ = *suite;
    server_random_ = info->server_random;
    secrets_.emplace(tls13_derive_handshake_secrets(suite_, shared->bytes(), transcript_));
    co_return HandshakeStep<>{};
  }

  // 7. Records of the encrypted flight until the server Finished.
  asio::awaitable<HandshakeStep<>> read_server_flight() {
    // Stays true across ChangeCipherSpec records, so "first" means the first protected record and
    // not the first record after the ServerHello.
    bool first_pending = true;
    for (;;) {
      auto record = co_await tls13_read_record(*stream_);
      if (!record) co_return std::unexpected(std::move(record.error()));
      // An empty optional is the end of the stream, which before the server Finished is a failure.
      if (!*record) co_return tls13_handshake_fail("tls13: EOF in server flight");
      auto& bytes = **record;
      const std::uint8_t type = bytes[0];
      if (type == kTlsChangeCipherSpec) {
        if (auto counted = tls13_count_ccs(ccs_count_); !counted) co_return counted;
        continue;
      }
      // After the ServerHello the flight is encrypted and travels under the application data type,
      // so a plaintext alert or handshake record ends the handshake here.
      if (type != kTlsApplicationData)
        co_return tls13_handshake_fail(fmt::format("tls13: unexpected record type {} in server flight", type));
      // Unmasking is tried once at most, and only when the caller gave a mask key; later records
      // are opened as received.
      auto opened = first_pending && params_.mask_key ? open_first_masked(bytes) : open_record(bytes);
      first_pending = false;
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      // Tested before appending, so a server that never completes a message cannot grow the buffer
      // past the limit.
      if (reassembly_.size() + opened->size() > kTls13MaxReassembly) co_return tls13_handshake_fail("tls13: server flight too large");
      reassembly_.insert(reassembly_.end(), opened->begin(), opened->end());
      // Records and messages do not line up: one record may carry several messages, and one
      // message may span records. Whole messages are taken out and an incomplete tail waits for
      // the next record.
      while (auto message = tls13_next_handshake_message(reassembly_)) {
        auto handled = handle_message(*message);
        if (!handled) co_return std::unexpected(std::move(handled.error()));
        // Stops at the Finished even when bytes follow it; those stay in `reassembly_` and are
        // returned as `leftover`.
        if (*handled) co_return HandshakeStep<>{};
      }
    }
  }

  // open_first_masked: a restls server masks its first protected record;
  // whichever of the unmasked and the received form opens tells which
  // kind of server this is.
  HandshakeStep<std::vector<std::uint8_t>> open_first_masked(std::vector<std::uint8_t>& record) {
    // The mask depends on the server random, so this can only run after the ServerHello. The
    // second attempt below needs `record` still as it was received.
    auto [unmasked, explicit_nonce] =
        restls_unmask_record(record, *params_.mask_key, server_random_, /*tls12=*/false);
    (void)explicit_nonce;
    // Both attempts use the same key state for the same record, so a failed open must not advance
    // its record counter, or the second form could not decrypt.
    auto& keys = secrets_->server_handshake_keys;
    if (auto opened = tls13_open_record(keys, header_of(unmasked), std::span(unmasked).subspan(kTls13RecordHeaderLen))) {
      masked_ = true;
      // Once the unmasked form has authenticated, the question is settled; a wrong content type is
      // then an error and not a reason to try the received form.
      if (opened->content_type != kTlsHandshake) return tls13_handshake_fail("tls13: masked record was not handshake data");
      return std::vector<std::uint8_t>(opened->data.begin(), opened->data.end());
    }
    masked_ = false;
    auto opened = tls13_open_record(keys, header_of(record), std::span(record).subspan(kTls13RecordHeaderLen));
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (opened->content_type != kTlsHandshake) return tls13_handshake_fail("tls13: unexpected early application data");
    return std::vector<std::uint8_t>(opened->data.begin(), opened->data.end());
  }

  // The outer type was already seen to be application data; the real type is inside the encryption
  // and must be handshake until the server is done.
  HandshakeStep<std::vector<std::uint8_t>> open_record(std::vector<std::uint8_t>& record) {
    auto opened = tls13_open_record(secrets_->server_handshake_keys, header_of(record),
                                    std::span(record).subspan(kTls13RecordHeaderLen));
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (opened->content_type != kTlsHandshake) return tls13_handshake_fail("tls13: unexpected mid-flight record");
    return std::vector<std::uint8_t>(opened->data.begin(), opened->data.end());
  }

  // handle_message admits one flight message; true once the server
  // Finished is verified.
  HandshakeStep<bool> handle_message(const std::vector<std::uint8_t>& message) {
    // `message` is whole, with its 4-byte header, so byte 0 is the type.
    switch (message[0]) {
      case kTls13EncryptedExtensions:
      case kTls13Certificate:
      case kTls13CertificateRequest:
        if (auto admitted = tls13_read_server_flight(flight_, transcript_, message); !admitted)
          return std::unexpected(std::move(admitted.error()));
        return false;
      case kTls13CertificateVerify: {
        // The signature covers the transcript up to but not including CertificateVerify, and
        // admitting the message appends it. The old size marks where the signed part ends: with
        // 3000 bytes before, exactly the first 3000 are verified.
        const std::size_t before = transcript_.size();
        if (auto admitted = tls13_read_server_flight(flight_, transcript_, message); !admitted)
          return std::unexpected(std::move(admitted.error()));
        // In this mode the signature is recorded but not verified, in line with
        // judge_certificates, which then only parses the certificates.
        if (params_.parse_only) return false;
        // The key comes from the leaf, the first certificate in the list, so a non-empty
        // Certificate must have been admitted before this point.
        if (auto verified = tls13_verify_certificate_verify(suite_, flight_.certificate_verify_scheme,
                                                            flight_.certificate_verify_signature,
                                                            flight_.certificates.front(),
                                                            std::span(transcript_).first(before));
            !verified)
          return std::unexpected(std::move(verified.error()));
        return false;
      }
      case kTls13Finished: {
        // CertificateRequest is missing from this test because it is optional; the other three
        // must all have arrived.
        if (!flight_.seen_encrypted_extensions || !flight_.seen_certificate || !flight_.seen_certificate_verify)
          return tls13_handshake_fail("tls13: Finished before complete server flight");
        // The server computed its value before its own Finished existed, so the transcript is
        // passed without it and the message is appended only after the check. `subspan` drops the
        // 4-byte header and leaves the bare verify data.
        if (auto verified =
                tls13_verify_server_finished(suite_, secrets_->server_handshake_traffic_secret.bytes(), transcript_,
                                             std::span(message).subspan(kTls13HandshakeHeaderLen));
            !verified)
          return std::unexpected(std::move(verified.error()));
        transcript_.insert(transcript_.end(), message.begin(), message.end());
        return true;
      }
      default: return tls13_handshake_fail(fmt::format("tls13: unexpected handshake message {}", message[0]));
    }
  }

  // 8. The certificates, once the flight is authenticated.
  HandshakeStep<> judge_certificates() {
    if (params_.parse_only) return tls13_check_certificates_parse(flight_.certificates);
    return tls13_verify_server_certificate(params_.policy, params_.verify_host, flight_.certificates);
  }

  // 9-12. Application secrets, the empty Certificate when asked, the client
  // Finished.
  asio::awaitable<HandshakeStep<Tls13HandshakeResult>> finish() {
    // Taken before anything of the client's is appended: the application secrets cover the
    // transcript up to the server Finished. Hashing after the client Certificate would give keys
    // that the server does not share.
    const Tls13Secret th = tls13_hash(suite_, transcript_);
    const auto& master = secrets_->master_secret.bytes();
    const Tls13Secret client_app = tls13_derive_secret(suite_, master, "c ap traffic", th.bytes());
    const Tls13Secret server_app = tls13_derive_secret(suite_, master, "s ap traffic", th.bytes());
    auto& write_keys = secrets_->client_handshake_keys;

    if (flight_.seen_certificate_request) {
      // RFC 8446 4.4.2: the request's context and an empty certificate list.
      std::vector<std::uint8_t> body;
      // The context is echoed with its one-byte length. When it is empty, the body is four zero
      // bytes (that length and the 24-bit list length) and the message is eight bytes long.
      body.push_back(static_cast<std::uint8_t>(flight_.certificate_request_context.size()));
      body.insert(body.end(), flight_.certificate_request_context.begin(), flight_.certificate_request_context.end());
      body.insert(body.end(), {0, 0, 0});
      const auto certificate = handshake_message(kTls13Certificate, body);
      // Appended before the Finished is computed, because the client's verify data must cover this
      // message too. With an empty certificate list no CertificateVerify follows.
      transcript_.insert(transcript_.end(), certificate.begin(), certificate.end());
      auto sealed = tls13_seal_record(write_keys, kTlsHandshake, certificate);
      if (!sealed) co_return std::unexpected(std::move(sealed.error()));
      co_await common::write_all(*stream_, asio::buffer(*sealed));
    }

    // Uses the client's handshake secret, not an application secret, and the transcript as it
    // stands now, with the optional Certificate in it.
    const Tls13Secret verify_data =
        tls13_finished_verify_data(suite_, secrets_->client_handshake_traffic_secret.bytes(), transcript_);
    auto finished = tls13_seal_record(write_keys, kTlsHandshake, handshake_message(kTls13Finished, verify_data.bytes()));
    if (!finished) co_return std::unexpected(std::move(finished.error()));
    co_await common::write_all(*stream_, asio::buffer(*finished));
    // Covers both writes, so the Certificate and the Finished leave together if the stream
    // buffers.
    co_await stream_->flush();

    // The stream, leftover bytes and sealed Finished are moved out, so this object cannot be used
    // for another run. Both traffic keys are new; the handshake keys are not carried over.
    co_return Tls13HandshakeResult{
        .suite = suite_,
        .client_keys = tls13_traffic_keys(suite_, client_app.bytes()),
        .server_keys = tls13_traffic_keys(suite_, server_app.bytes()),
        .server_random = server_random_,
        .server_masked = masked_,
        .client_finished_record = std::move(*finished),
        .leftover = std::move(reassembly_),
        .stream = std::move(stream_),
    };
  }

  common::BoxedStream stream_;
  Tls13ClientParams params_;
  // Kept as raw bytes and not as a running hash, since the hash depends on the suite, which is
  // known only from the ServerHello.
  std::vector<std::uint8_t> transcript_;
  unsigned ccs_count_ = 0;
  // A starting value only; read_server_hello replaces it before it is used.
  Tls13Suite suite_ = Tls13Suite::Aes128GcmSha256;
  Tls13Random server_random_{};
  // Empty until read_server_hello has succeeded; the later steps dereference it without a test.
  std::optional<Tls13HandshakeSecrets> secrets_;
  ServerFlightState flight_;
  // Decrypted handshake bytes not yet taken as whole messages.
  std::vector<std::uint8_t> reassembly_;
  bool masked_ = false;
};

}  // namespace

asio::awaitable<HandshakeStep<Tls13HandshakeResult>> tls13_client_handshake(common::BoxedStream stream,
                                                                     Tls13ClientParams params) {
  // The object lives in this coroutine's frame and owns the stream, so on an error or cancellation
  // the stream is destroyed with it and the caller gets none back.
  ClientHandshake handshake(std::move(stream), std::move(params));
  co_return co_await handshake.run();
}

// Serves both directions: the server's secret gives the value to expect, the client's secret the
// value to send.
Tls13Secret tls13_finished_verify_data(Tls13Suite suite, std::span<const std::uint8_t> traffic_secret,
                                       std::span<const std::uint8_t> transcript) {
  // The same computation as REALITY's; one implementation serves both.
  return reality_finished_verify_data(suite, traffic_secret, transcript);
}

HandshakeStep<> tls13_verify_server_finished(Tls13Suite suite, std::span<const std::uint8_t> server_traffic_secret,
                                      std::span<const std::uint8_t> transcript,
                                      std::span<const std::uint8_t> received) {
  const Tls13Secret expected = tls13_finished_verify_data(suite, server_traffic_secret, transcript);
  // The length is compared first because CRYPTO_memcmp reads `expected.size()` bytes from both
  // sides: 32 for a SHA-256 suite, 48 for SHA-384. The comparison itself takes constant time, so
  // timing does not show how many bytes matched.
  if (received.size() != expected.size() ||
      CRYPTO_memcmp(received.data(), expected.bytes().data(), expected.size()) != 0)
    return tls13_handshake_fail("tls13: server Finished mismatch");
  return {};
}

}  // namespace vesk::transport
