/*
 * Turns a shared secret and a handshake transcript into TLS 1.3 secrets, traffic keys and Finished
 * values. The suite picks the hash, and with it the length of each secret. Expansions in this code
 * meet in one function that encodes the HkdfLabel on the stack, while the extract steps are plain
 * HMAC calls with the salt as key. The functions share no state, so order matters only inside the
 * chain, where each secret feeds the next. Oversized inputs and library failures surface as
 * exceptions, not as return values.
 */
#include "transport/tls13_key_schedule.hpp"

#include <array>
#include <cstring>
#include <stdexcept>

#include <openssl/digest.h>
#include <openssl/hkdf.h>
#include <openssl/hmac.h>
#include <openssl/mem.h>
#include <openssl/sha.h>

namespace vesk::transport {
namespace {

// The trailing space belongs to the prefix, which makes it 6 bytes long.
constexpr std::string_view kLabelPrefix = "tls13 ";
// HkdfLabel (RFC 8446 7.1): a label of 7..255 bytes with the prefix, and a
// context of 0..255 bytes.
constexpr std::size_t kMaxLabelLen = 255 - kLabelPrefix.size();
constexpr std::size_t kMaxContextLen = 255;
// Length field, label length byte, longest prefixed label, context length byte and longest
// context: 2 + 1 + 255 + 1 + 255 = 514 bytes.
constexpr std::size_t kMaxInfoLen = 2 + 1 + 255 + 1 + kMaxContextLen;

// Every suite but Aes256GcmSha384 falls through to SHA-256. This choice, the one in tls13_hash and
// tls13_hash_len have to agree, because output buffers are sized by one and filled by another.
const EVP_MD* digest_of(Tls13Suite suite) {
  return suite == Tls13Suite::Aes256GcmSha384 ? EVP_sha384() : EVP_sha256();
}

}  // namespace

Tls13Secret tls13_hash(Tls13Suite suite, std::span<const std::uint8_t> data) {
  Tls13Secret out;
  if (suite == Tls13Suite::Aes256GcmSha384)
    SHA384(data.data(), data.size(), out.fill(SHA384_DIGEST_LENGTH).data());
  else
    SHA256(data.data(), data.size(), out.fill(SHA256_DIGEST_LENGTH).data());
  return out;
}

Tls13Secret tls13_hmac(Tls13Suite suite, std::span<const std::uint8_t> key,
                       std::span<const std::uint8_t> message) {
  Tls13Secret out;
  unsigned len = 0;
  auto buf = out.fill(tls13_hash_len(suite));
  // Only an allocation failure inside the library can fail a one-shot HMAC.
  if (HMAC(digest_of(suite), key.data(), key.size(), message.data(), message.size(), buf.data(), &len) ==
      nullptr)
    throw std::bad_alloc();
  return out;
}

void tls13_hkdf_expand_label_into(Tls13Suite suite, std::span<const std::uint8_t> secret,
                                  std::string_view label, std::span<const std::uint8_t> context,
                                  std::span<std::uint8_t> out) {
  // Checked before anything is copied: these bounds keep the fixed buffer from overflowing and the
  // casts to one-byte and two-byte length fields from dropping bits.
  if (label.size() > kMaxLabelLen || context.size() > kMaxContextLen || out.size() > 0xffff)
    throw std::length_error("tls13: HKDF-Expand-Label input too long");
  std::array<std::uint8_t, kMaxInfoLen> info;
  std::size_t n = 0;
  auto put = [&](const void* p, std::size_t len) {
    std::memcpy(info.data() + n, p, len);
    n += len;
  };
  // Lengths are big-endian and the label length counts the prefix. For 16 bytes with label "key"
  // and no context, info is 00 10, 09, "tls13 key", 00: 13 bytes.
  const std::uint8_t head[3] = {static_cast<std::uint8_t>(out.size() >> 8), static_cast<std::uint8_t>(out.size()),
                                static_cast<std::uint8_t>(kLabelPrefix.size() + label.size())};
  put(head, sizeof head);
  put(kLabelPrefix.data(), kLabelPrefix.size());
  put(label.data(), label.size());
  const auto context_len = static_cast<std::uint8_t>(context.size());
  put(&context_len, 1);
  // The zero length byte is still written for an empty context; only the copy is skipped, since an
  // empty span may hold a null pointer, which memcpy must not get.
  if (!context.empty()) put(context.data(), context.size());
  // HKDF-Expand yields at most 255 hash blocks, 8160 bytes for SHA-256 and 12240 for SHA-384, so
  // this can fail for sizes that passed the check above.
  if (!HKDF_expand(out.data(), out.size(), digest_of(suite), secret.data(), secret.size(), info.data(), n))
    throw std::length_error("tls13: HKDF-Expand output too long");
}

std::vector<std::uint8_t> tls13_hkdf_expand_label(Tls13Suite suite, std::span<const std::uint8_t> secret,
                                                  std::string_view label,
                                                  std::span<const std::uint8_t> context, std::size_t length) {
  std::vector<std::uint8_t> out(length);
  tls13_hkdf_expand_label_into(suite, secret, label, context, out);
  return out;
}

Tls13Secret tls13_derive_secret(Tls13Suite suite, std::span<const std::uint8_t> secret,
                                std::string_view label, std::span<const std::uint8_t> context) {
  Tls13Secret out;
  tls13_hkdf_expand_label_into(suite, secret, label, context, out.fill(tls13_hash_len(suite)));
  return out;
}

Tls13HandshakeSecrets tls13_derive_handshake_secrets(Tls13Suite suite,
                                                     std::span<const std::uint8_t> shared_secret,
                                                     std::span<const std::uint8_t> transcript) {
  const std::array<std::uint8_t, kTls13MaxHashLen> zero_bytes{};
  const std::span<const std::uint8_t> zeros(zero_bytes.data(), tls13_hash_len(suite));
  // The "derived" steps take the hash of the empty string as context, which is not the same as an
  // empty context: it adds 32 or 48 bytes to the label.
  const Tls13Secret empty_hash = tls13_hash(suite, {});

  // Without a pre-shared key both salt and input are zeros, one hash length each.
  const Tls13Secret early = tls13_hmac(suite, zeros, zeros);
  const Tls13Secret derived = tls13_derive_secret(suite, early.bytes(), "derived", empty_hash.bytes());
  const Tls13Secret handshake = tls13_hmac(suite, derived.bytes(), shared_secret);
  const Tls13Secret th = tls13_hash(suite, transcript);
  Tls13Secret client_hs = tls13_derive_secret(suite, handshake.bytes(), "c hs traffic", th.bytes());
  Tls13Secret server_hs = tls13_derive_secret(suite, handshake.bytes(), "s hs traffic", th.bytes());
  // Branches off the handshake secret, not off a traffic secret, so the master secret does not
  // depend on the transcript hash.
  const Tls13Secret master_derived =
      tls13_derive_secret(suite, handshake.bytes(), "derived", empty_hash.bytes());
  Tls13Secret master = tls13_hmac(suite, master_derived.bytes(), zeros);
  return Tls13HandshakeSecrets{
      .client_handshake_keys = tls13_traffic_keys(suite, client_hs.bytes()),
      .server_handshake_keys = tls13_traffic_keys(suite, server_hs.bytes()),
      .client_handshake_traffic_secret = client_hs,
      .server_handshake_traffic_secret = server_hs,
      .master_secret = master,
  };
}

Tls13Secret reality_finished_verify_data(Tls13Suite suite, std::span<const std::uint8_t> traffic_secret,
                                         std::span<const std::uint8_t> transcript) {
  // Here the context really is empty, unlike in the "derived" steps.
  const Tls13Secret finished_key = tls13_derive_secret(suite, traffic_secret, "finished", {});
  return tls13_hmac(suite, finished_key.bytes(), tls13_hash(suite, transcript).bytes());
}

}  // namespace vesk::transport
