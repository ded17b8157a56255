/*
 * Runs the client side of the restls handshake over TLS 1.2 or 1.3 and turns the outcome into a
 * RestlsConnection. restls_client_handshake checks the settings, makes the key shares and follows
 * one of two paths: Tls12Handshake exchanges the TLS 1.2 messages itself, while tls13_variant
 * fills in parameters for tls13_client_handshake. Both return RestlsConnectionParams, whose
 * authenticated flag tells whether the server's masking was recognised. The TLS 1.2 steps must run
 * in order, because they build up the transcript that Finished values, and in one case the master
 * secret, are computed from.
 */
#include "transport/restls_handshake.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <fmt/format.h>
#include <openssl/mem.h>

#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/stream/stream_io.hpp"
#include "transport/restls_connection.hpp"
#include "transport/restls_script.hpp"
#include "transport/restls_tls12.hpp"
#include "transport/restls_wire.hpp"
#include "transport/tls13_handshake.hpp"
#include "transport/tls13_plaintext_reader.hpp"
#include "transport/tls13_server_flight.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
using common::TransportError;

template <class T = void>
using RestlsResult = std::expected<T, TransportError>;

constexpr const char* kRestlsHandshakeLogTarget = "vesk_transport::restls";
constexpr std::size_t kTls12VerifyDataLen = 12;
constexpr std::size_t kMaxReassembly = 1 << 20;
constexpr std::uint8_t kFinishedType = 20;
constexpr std::uint8_t kRestlsHandshakeNewSessionTicket = 4;

std::unexpected<TransportError> fail(std::string text) { return std::unexpected(TransportError::tls(std::move(text))); }

// take_message: the first whole handshake message (type, 24-bit length,
// body) of `buf`, removed from it; nothing while it is incomplete.
std::optional<std::vector<std::uint8_t>> take_message(std::vector<std::uint8_t>& buf) {
  if (buf.size() < 4) return std::nullopt;
  // The length is big-endian and excludes the four header bytes: 0, 1, 2 gives 258, so 262 bytes
  // must be present.
  const std::size_t len = (std::size_t{buf[1]} << 16) | (std::size_t{buf[2]} << 8) | buf[3];
  if (buf.size() < 4 + len) return std::nullopt;
  std::vector<std::uint8_t> message(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(4 + len));
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(4 + len));
  return message;
}

// Tls12Handshake: the TLS 1.2 variant, state kept across suspensions.
class Tls12Handshake {
 public:
  // These arguments are kept as references, so the stream, parameters, key, shares and random must
  // outlive run(); restls_client_handshake holds them all in its own frame.
  Tls12Handshake(common::ProxyStream& stream, const RestlsHandshakeParams& params, const RestlsKey& key,
                 std::vector<Tls13KeyShare>& shares, const Tls13Random& client_random)
      : stream_(stream), params_(params), key_(key), shares_(shares), client_random_(client_random) {}

  asio::awaitable<RestlsResult<RestlsConnectionParams>> run() {
    // The session id is computed from the key and these very shares, so the same shares must go on
    // to serve the key exchange.
    const auto session_id = restls_tls12_session_id(key_, shares_);
    auto hello = tls12_build_client_hello(params_.server_name, client_random_, session_id);
    if (!hello) co_return std::unexpected(std::move(hello.error()));
    // The first record bears the older version number 0x0301, as TLS allows for a ClientHello; the
    // later plaintext records use 0x0303.
    auto record = tls12_plain_record(*hello, 0x0301);
    if (!record) co_return std::unexpected(std::move(record.error()));
    co_await common::write_all(stream_, asio::buffer(*record));
    co_await stream_.flush();
    transcript_ = std::move(*hello);

    if (auto flight = co_await read_flight(); !flight) co_return std::unexpected(std::move(flight.error()));
    const auto host = params_.verify_name.value_or(params_.server_name);
    auto checked = tls12_check_flight(flight_, params_.policy, host, shares_);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    // Must be set before the client flight, as the PRF hash and the key sizes follow from it.
    suite_ = checked->first;
    if (auto sent = co_await send_client_flight(shares_[checked->second]); !sent)
      co_return std::unexpected(std::move(sent.error()));
    co_return co_await read_server_finish();
  }

 private:
  Tls12PrfHash prf_hash() const { return tls12_suite_is_sha384(suite_) ? Tls12PrfHash::Sha384 : Tls12PrfHash::Sha256; }

  asio::awaitable<RestlsResult<>> read_flight() {
    std::vector<std::uint8_t> buffer;
    while (!flight_.server_hello_done) {
      auto record = co_await tls13_read_record(stream_);
      if (!record) co_return std::unexpected(std::move(record.error()));
      if (!*record) co_return fail("restls12: EOF in server flight");
      const auto& r = **record;
      if (r[0] == kTlsChangeCipherSpec) co_return fail("restls12: early CCS");
      if (r[0] != kTlsHandshake) co_return fail(fmt::format("restls12: unexpected record type {}", r[0]));
      if (buffer.size() + r.size() - 5 > kTls12MaxFlight) co_return fail("restls12: oversized server flight");
      buffer.insert(buffer.end(), r.begin() + 5, r.end());
      // Messages after ServerHelloDone in the same record are dropped.
      while (!flight_.server_hello_done) {
        auto message = take_message(buffer);
        if (!message) break;
        if (auto handled = tls12_handle_flight_message(flight_, transcript_, client_random_, *message); !handled)
          co_return std::unexpected(std::move(handled.error()));
      }
    }
    co_return RestlsResult<>{};
  }

  asio::awaitable<RestlsResult<>> send_client_flight(const Tls13KeyShare& share) {
    if (flight_.certificate_request) {
      // A request for a certificate must be answered even without one: message type 11 with a
      // three-byte body holding a list of length 0.
      static constexpr std::uint8_t kEmptyCertificate[] = {0x0B, 0, 0, 3, 0, 0, 0};
      auto record = tls12_plain_record(kEmptyCertificate, 0x0303);
      if (auto ok = tls12_append_transcript(transcript_, kEmptyCertificate); !ok) co_return ok;
      co_await common::write_all(stream_, asio::buffer(*record));
    }
    std::vector<std::uint8_t> key_exchange = {0x10, 0, 0, 0, static_cast<std::uint8_t>(share.public_key.size())};
    // The body is a one-byte point length and the point, so its length is one more than the key's.
    // A 32-byte X25519 key gives 33 here and a 97-byte P-384 point gives 98, so the low byte of
    // the 24-bit length is enough.
    key_exchange[3] = static_cast<std::uint8_t>(share.public_key.size() + 1);
    key_exchange.insert(key_exchange.end(), share.public_key.begin(), share.public_key.end());
    auto kx_record = tls12_plain_record(key_exchange, 0x0303);
    if (auto ok = tls12_append_transcript(transcript_, key_exchange); !ok) co_return ok;
    co_await common::write_all(stream_, asio::buffer(*kx_record));

    auto pre_master = tls13_key_share_secret(share, flight_.server_point);
    if (!pre_master) co_return std::unexpected(std::move(pre_master.error()));
    // The extended form hashes the transcript up to and including ClientKeyExchange, so the append
    // above must come first. The older form uses both randoms instead, client first.
    if (flight_.extended_master_secret) {
      master_ = tls12_prf(prf_hash(), pre_master->bytes(), "extended master secret",
                          tls12_transcript_hash(suite_, transcript_), 48);
    } else {
      std::vector<std::uint8_t> seed(client_random_.begin(), client_random_.end());
      seed.insert(seed.end(), flight_.server_random.begin(), flight_.server_random.end());
      master_ = tls12_prf(prf_hash(), pre_master->bytes(), "master secret", seed, 48);
    }
    // Key expansion takes the randoms in the opposite order, server first; the order used for the
    // master secret would give keys the server does not share.
    std::vector<std::uint8_t> seed(flight_.server_random.begin(), flight_.server_random.end());
    seed.insert(seed.end(), client_random_.begin(), client_random_.end());
    const std::size_t key_len = tls12_key_len(suite_);
    // The block is laid out as client key, server key, client IV, server IV. With 16-byte keys the
    // client key is bytes 0 to 15, the server key 16 to 31, and the IVs start at 32.
    auto block = tls12_prf(prf_hash(), master_, "key expansion", seed, 2 * key_len + 2 * kTls12IvLen);
    const auto b = std::span(block);
    client_keys_.emplace(tls12_record_keys(suite_, b.first(key_len), b.subspan(2 * key_len).first<kTls12IvLen>()));
    server_keys_.emplace(tls12_record_keys(suite_, b.subspan(key_len, key_len),
                                           b.subspan(2 * key_len + kTls12IvLen).first<kTls12IvLen>()));
    OPENSSL_cleanse(block.data(), block.size());

    // Goes out in the clear and stays out of the transcript, since it is not a handshake message;
    // the Finished after it is sealed.
    co_await common::write_all(stream_, asio::buffer(kTls13ChangeCipherSpec));
    const auto verify = tls12_prf(prf_hash(), master_, "client finished", tls12_transcript_hash(suite_, transcript_),
                                  kTls12VerifyDataLen);
    std::vector<std::uint8_t> finished = {kFinishedType, 0, 0, kTls12VerifyDataLen};
    finished.insert(finished.end(), verify.begin(), verify.end());
    // Added in plaintext and only after verify was computed: the client value excludes its own
    // message, while the server value must include it.
    if (auto ok = tls12_append_transcript(transcript_, finished); !ok) co_return ok;
    auto sealed = tls12_seal_record(*client_keys_, kTlsHandshake, finished);
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    co_await common::write_all(stream_, asio::buffer(*sealed));
    co_await stream_.flush();
    co_return RestlsResult<>{};
  }

  // Works in two phases split by the server's ChangeCipherSpec: plaintext session tickets may come
  // before it, sealed records after it. It returns at a matching server Finished and leaves the
  // stream and the script for restls_client_handshake to fill in.
  asio::awaitable<RestlsResult<RestlsConnectionParams>> read_server_finish() {
    bool ccs = false;
    bool first_protected = true;
    bool authenticated = false;
    bool without_nonce = false;
    std::vector<std::uint8_t> before, after;
    RestlsKeys keys{key_, flight_.server_random};
    for (;;) {
      auto record = co_await tls13_read_record(stream_);
      if (!record) co_return std::unexpected(std::move(record.error()));
      if (!*record) co_return fail("restls12: EOF in server finish");
      auto& r = **record;
      if (r[0] == kTlsChangeCipherSpec) {
        if (ccs) co_return fail("restls12: duplicate CCS");
        ccs = true;
        continue;
      }
      if (!ccs) {
        if (r[0] != kTlsHandshake) co_return fail("restls12: record before CCS");
        if (before.size() + r.size() - 5 > kMaxReassembly) co_return fail("restls12: oversized pre-CCS message");
        before.insert(before.end(), r.begin() + 5, r.end());
        while (auto message = take_message(before)) {
          if ((*message)[0] != kRestlsHandshakeNewSessionTicket)
            co_return fail(fmt::format("restls12: unexpected pre-CCS message {}", (*message)[0]));
          // The server Finished covers its tickets, so leaving them out would make the comparison
          // below fail.
          if (auto ok = tls12_append_transcript(transcript_, *message); !ok) co_return std::unexpected(ok.error());
        }
        continue;
      }
      if (r[0] == kTlsAlert) co_return fail("restls12: alert in server finish");
      std::optional<std::vector<std::uint8_t>> plain;
      if (first_protected) {
        // Only the first sealed record is tried with the mask taken off. If it opens that way, the
        // server counts as authenticated; if not, the record is opened below as it was received,
        // and the session can go on in cover mode.
        first_protected = false;
        auto [unmasked, explicit_nonce] = restls_unmask_record(r, keys.key, keys.server_random, /*tls12=*/true);
        if (auto opened = tls12_open_record(*server_keys_, unmasked)) {
          authenticated = true;
          without_nonce = explicit_nonce;
          plain = std::move(*opened);
        }
      }
      if (!plain) {
        auto opened = tls12_open_record(*server_keys_, r);
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        plain = std::move(*opened);
      }
      if (after.size() + plain->size() > kMaxReassembly) co_return fail("restls12: oversized post-CCS message");
      after.insert(after.end(), plain->begin(), plain->end());
      while (auto message = take_message(after)) {
        const std::uint8_t type = (*message)[0];
        if (type == kRestlsHandshakeNewSessionTicket) {
          if (auto ok = tls12_append_transcript(transcript_, *message); !ok) co_return std::unexpected(ok.error());
          continue;
        }
        if (type != kFinishedType) co_return fail(fmt::format("restls12: unexpected post-CCS message {}", type));
        const auto want = tls12_prf(prf_hash(), master_, "server finished", tls12_transcript_hash(suite_, transcript_),
                                    kTls12VerifyDataLen);
        const auto got = std::span(*message).subspan(4);
        // Lengths are compared first so that the constant-time comparison stays within both
        // values.
        if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0)
          co_return fail("restls12: server Finished mismatch");
        RestlsConnectionParams p;
        p.keys = keys;
        p.authenticated = authenticated;
        p.tls12 = true;
        p.server_records_without_nonce = without_nonce;
        // Read before the next line moves the keys away; the connection goes on counting cover
        // nonces from this number.
        p.cover_read_counter = server_keys_->sequence;
        p.read_cover.emplace(std::move(*server_keys_));
        p.write_cover.emplace(std::move(*client_keys_));
        p.cover_handshake = std::move(after);
        co_return p;
      }
    }
  }

  common::ProxyStream& stream_;
  const RestlsHandshakeParams& params_;
  const RestlsKey& key_;
  std::vector<Tls13KeyShare>& shares_;
  const Tls13Random& client_random_;
  Tls12FlightState flight_;
  std::vector<std::uint8_t> transcript_;
  Tls12Suite suite_ = Tls12Suite::EcdheRsaAes128GcmSha256;
  std::vector<std::uint8_t> master_;
  std::optional<Tls12RecordKeys> client_keys_;
  std::optional<Tls12RecordKeys> server_keys_;
};

asio::awaitable<RestlsResult<RestlsConnectionParams>> tls13_variant(RestlsHandshakeParams& params, const RestlsKey& key,
                                                              std::vector<Tls13KeyShare> shares,
                                                              const Tls13Random& client_random) {
  Tls13ClientParams hs;
  hs.server_name = params.server_name;
  hs.policy = params.policy;
  hs.verify_host = params.verify_name.value_or(params.server_name);
  hs.client_random = client_random;
  // Has to come before the shares are moved into hs below, since it is computed from them.
  hs.session_id = restls_tls13_session_id(key, shares, common::crypto::system_random());
  hs.suites = {0x1301, 0x1302, 0x1303};
  hs.alpn = {"h2", "http/1.1"};
  hs.session_ticket = true;
  hs.key_shares = std::move(shares);
  hs.mask_key = key;
  auto inner = std::move(params.inner);
  auto done = co_await tls13_client_handshake(std::move(inner), std::move(hs));
  if (!done) co_return std::unexpected(std::move(done.error()));
  RestlsConnectionParams p;
  p.inner = std::move(done->stream);
  p.keys = RestlsKeys{key, done->server_random};
  p.authenticated = done->server_masked;
  p.read_cover.emplace(std::move(done->server_keys));
  p.write_cover.emplace(std::move(done->client_keys));
  // Only this variant sets the prefix; under TLS 1.2 it stays empty, so the first client record's
  // MAC gets no extra input.
  p.mac_prefix = std::move(done->client_finished_record);
  p.cover_handshake = std::move(done->leftover);
  co_return p;
}

}  // namespace

asio::awaitable<std::expected<common::BoxedStream, TransportError>> restls_client_handshake(
    RestlsHandshakeParams params) {
  auto script = parse_restls_script(params.script.value_or(std::string(kRestlsDefaultScript)));
  if (!script) co_return std::unexpected(std::move(script.error()));
  const RestlsKey key = restls_derive_key(params.password);
  const bool tls12 = params.version_hint == "tls12";
  if (!tls12 && params.version_hint != "tls13")
    co_return std::unexpected(TransportError::config(
        fmt::format("restls: invalid version hint '{}' — expected tls12 or tls13", params.version_hint)));
  std::vector<Tls13KeyShare> shares;
  for (const std::uint16_t group : {kGroupX25519, kGroupSecp256r1, kGroupSecp384r1}) {
    auto share = tls13_new_key_share(group);
    if (!share) co_return std::unexpected(std::move(share.error()));
    shares.push_back(std::move(*share));
  }
  Tls13Random client_random{};
  common::crypto::system_random().fill(client_random);

  RestlsResult<RestlsConnectionParams> found;
  try {
    if (tls12) {
      Tls12Handshake handshake(*params.inner, params, key, shares, client_random);
      found = co_await handshake.run();
      // The TLS 1.2 path only borrowed the stream, so it is handed over here, after run() has
      // finished with it.
      if (found) found->inner = std::move(params.inner);
    } else {
      found = co_await tls13_variant(params, key, std::move(shares), client_random);
    }
  } catch (const common::IoError& e) {
    // An IoError from the stream becomes a TransportError; exceptions of other types pass on to
    // the caller.
    co_return std::unexpected(TransportError::io(e));
  }
  if (!found) co_return std::unexpected(std::move(found.error()));
  found->script = std::move(*script);
  // A server that was not recognised is no error: the connection works under the plain TLS keys,
  // and this warning is the notice given of it.
  if (!found->authenticated)
    VESK_WARN(kRestlsHandshakeLogTarget, "restls server {} did not authenticate; the connection runs in cover mode",
              params.server_name);
  // Taken out first so that the connection starts with an empty handshake buffer; the call below
  // then parses whole messages at once instead of leaving them stored.
  auto leftover = std::move(found->cover_handshake);
  auto connection = std::make_unique<RestlsConnection>(std::move(*found));
  try {
    connection->restls_process_cover_handshake(leftover);
  } catch (const common::IoError& e) {
    // A renegotiation request or more than 65540 left-over bytes fails the handshake here, and the
    // connection is destroyed together with its stream.
    co_return std::unexpected(TransportError::io(e));
  }
  co_return common::BoxedStream(std::move(connection));
}

}  // namespace vesk::transport
