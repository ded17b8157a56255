#include "proxy/group/registrable_domain.hpp"

#include <libpsl.h>

namespace vesk::proxy {
namespace {

// The newest of the distribution's list file and the library's built-in
// copy; the built-in one when the file is missing.
const psl_ctx_t* suffix_list() {
  static const psl_ctx_t* const psl = [] {
    const psl_ctx_t* p = psl_latest(nullptr);
    return p ? p : psl_builtin();
  }();
  return psl;
}

}  // namespace

std::optional<std::string_view> registrable_domain(const std::string& host) {
  const psl_ctx_t* psl = suffix_list();
  if (!psl || host.empty()) return std::nullopt;
  const char* reg = psl_registrable_domain(psl, host.c_str());
  if (!reg) return std::nullopt;
  return std::string_view(host).substr(static_cast<std::size_t>(reg - host.c_str()));
}

}  // namespace vesk::proxy
