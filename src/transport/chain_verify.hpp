// The certificate-chain verification shared by the library backend's pin
// check and the hand-built TLS 1.3 client: a presented chain parsed from DER,
// verified against a store (with the expected host), and each failure
// reported with the step that failed so that callers word their own texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct x509_st;
struct stack_st_X509;
struct x509_store_st;

namespace vesk::transport {

enum class ChainStep : std::uint8_t {
  LeafDer,    // the leaf did not parse
  Stack,      // the intermediates' stack could not be made
  ChainDer,   // a further certificate did not parse
  ChainPush,  // a further certificate could not be added to the stack
  Store,      // a store could not be made
  AnchorAdd,  // the pinned certificate could not be added to the store
  Host,       // the expected host could not be set
  Context,    // the verification context could not be made
  Verify,     // setting up or running the verification failed in the library
  Verdict,    // the chain does not verify
};

// ChainFailure: the failed step and its detail: the library's error text,
// or for Verdict the verification error's text ("unknown" without one).
struct ChainFailure {
  ChainStep step;
  std::string detail;
};

struct X509ChainFree {
  void operator()(x509_st* cert) const noexcept;
  void operator()(stack_st_X509* stack) const noexcept;
};

// X509Chain: a presented chain, parsed: the leaf and the certificates after
// it, in the order sent.
struct X509Chain {
  std::unique_ptr<x509_st, X509ChainFree> leaf;
  std::unique_ptr<stack_st_X509, X509ChainFree> intermediates;
  // size: the number of certificates, the leaf included.
  std::size_t size() const noexcept;
};

// parse_x509_chain parses `ders` (at least one; leaf first). Steps: LeafDer,
// Stack, ChainDer, ChainPush.
std::expected<X509Chain, ChainFailure> parse_x509_chain(std::span<const std::span<const std::uint8_t>> ders);

// verify_chain_to_pinned verifies the leaf of `chain` against a fresh store
// holding only the certificate at position `anchor` (> 0, < chain.size()),
// with the chain's other certificates as untrusted intermediates, partial
// chains allowed, TLS server purpose and trust, and `host` as the expected
// name (an IP address when it parses as one; no check when empty). Steps:
// Store, AnchorAdd, Host, Context, Verify, Verdict.
std::expected<void, ChainFailure> verify_chain_to_pinned(const X509Chain& chain, std::size_t anchor,
                                                         std::string_view host);

// verify_chain_to_store verifies the leaf of `chain` against `store` (not
// modified) with the same purpose, trust and host rules. Steps: Host,
// Context, Verify, Verdict.
std::expected<void, ChainFailure> verify_chain_to_store(x509_store_st* store, const X509Chain& chain,
                                                        std::string_view host);

}  // namespace vesk::transport
