#include "transport/builtin_roots.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "common/log.hpp"

namespace vesk::transport {
namespace {

std::atomic<std::size_t> g_parse_count{0};

std::vector<X509*> parse_roots() {
  g_parse_count.fetch_add(1, std::memory_order_relaxed);
  std::vector<X509*> out;
  for (const std::string_view der : detail::builtin_root_der()) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // The build step checked the DER's shape; a certificate the library still
    // refuses is left out rather than failing every TLS connection.
    if (cert == nullptr) {
      ERR_clear_error();
      VESK_WARN("vesk_transport::tls", "built-in root {} could not be parsed; skipped", out.size());
      continue;
    }
    out.push_back(cert);
  }
  return out;
}

}  // namespace

std::span<x509_st* const> builtin_roots() {
  // Leaked on purpose: the set lives until the process ends.
  static const std::vector<X509*>* const roots = new std::vector<X509*>(parse_roots());
  return *roots;
}

std::size_t builtin_root_parse_count() { return g_parse_count.load(std::memory_order_relaxed); }

}  // namespace vesk::transport
