/*
 * Turns the server's DER certificates into one parsed chain and then lets a single judgement
 * decide: the pin if one is set, else the skip flag, else the trust store. The chain helpers
 * report a failing step plus a detail, and the text functions map that step to the message prefix
 * for the phase that failed, since the same step reads differently under a pin and under the
 * roots. The parse-only check stands apart: it looks at each certificate alone and ignores policy,
 * host and order.
 */
#include "transport/tls13_certificate.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/mem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "transport/boring_error.hpp"
#include "transport/chain_verify.hpp"
#include "transport/trust_store.hpp"

namespace vesk::transport {
namespace {

using common::TransportError;

std::unexpected<TransportError> tls13_certificate_fail(std::string_view what, const std::string& detail) {
  return std::unexpected(TransportError::tls(fmt::format("{}{}", what, detail)));
}

std::string_view parse_text(ChainStep step) {
  switch (step) {
    case ChainStep::LeafDer: return "tls13: leaf DER: ";
    case ChainStep::Stack: return "tls13: stack: ";
    case ChainStep::ChainPush: return "tls13: chain push: ";
    default: return "tls13: chain DER: ";
  }
}

std::string_view pinned_text(ChainStep step) {
  switch (step) {
    case ChainStep::Store: return "tls13: store: ";
    case ChainStep::AnchorAdd: return "tls13: pin store: ";
    case ChainStep::Host: return "tls13: pin host: ";
    case ChainStep::Context: return "tls13: ctx: ";
    case ChainStep::Verdict: return "tls13: pinned CA did not verify the chain: ";
    default: return "tls13: pin verify: ";
  }
}

// A bad host gets its own text so a name that cannot be set is told apart from a chain that was
// judged and refused. Steps without a case share the general prefix.
std::string_view roots_text(ChainStep step) {
  switch (step) {
    case ChainStep::Host: return "tls13: verify host: ";
    case ChainStep::Context: return "tls13: ctx: ";
    case ChainStep::Verdict: return "tls13: certificate verification failed: ";
    default: return "tls13: verify: ";
  }
}

}  // namespace

std::expected<void, TransportError> tls13_verify_server_certificate(
    const CertificatePolicy& policy, std::string_view host, std::span<const std::vector<std::uint8_t>> certificates) {
  // These are views into `certificates`, in the same order, so index k below means the same
  // certificate in `ders` and in `chain`.
  std::vector<std::span<const std::uint8_t>> ders(certificates.begin(), certificates.end());
  auto chain = parse_x509_chain(ders);
  // Parsing comes before the policy, so a malformed chain is refused even under `skip_cert_verify`
  // or a matching leaf pin.
  if (!chain) return tls13_certificate_fail(parse_text(chain.error().step), chain.error().detail);

  if (policy.cert_pin) {
    for (std::size_t k = 0; k < ders.size(); ++k) {
      std::uint8_t digest[SHA256_DIGEST_LENGTH];
      SHA256(ders[k].data(), ders[k].size(), digest);
      if (CRYPTO_memcmp(digest, policy.cert_pin->data(), sizeof digest) != 0) continue;
      // A pinned leaf is the whole check: no chain, no name.
      if (k == 0) return {};
      auto verified = verify_chain_to_pinned(*chain, k, host);
      if (!verified) return tls13_certificate_fail(pinned_text(verified.error().step), verified.error().detail);
      return {};
    }
    // A set pin never falls through: with no match, neither `skip_cert_verify` nor the roots get a
    // say.
    return std::unexpected(TransportError::tls("tls13: certificate fingerprint mismatch"));
  }
  if (policy.skip_cert_verify) return {};

  auto store = shared_trust_store(policy.additional_roots);
  // Passed on without a prefix, which keeps the store's own error kind instead of turning it into
  // Tls.
  if (!store) return std::unexpected(std::move(store.error()));
  auto verified = verify_chain_to_store(store->get(), *chain, host);
  if (!verified) return tls13_certificate_fail(roots_text(verified.error().step), verified.error().detail);
  return {};
}

std::expected<void, TransportError> tls13_check_certificates_parse(
    std::span<const std::vector<std::uint8_t>> certificates) {
  for (const auto& der : certificates) {
    // The library's error queue is per thread; clearing it keeps an older failure out of the text
    // reported for this certificate.
    ERR_clear_error();
    // d2i_X509 advances the pointer it is given, so it gets this local copy.
    const std::uint8_t* p = der.data();
    bssl::UniquePtr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return tls13_certificate_fail("tls13: malformed certificate: ", boring_error_text());
  }
  return {};
}

}  // namespace vesk::transport
