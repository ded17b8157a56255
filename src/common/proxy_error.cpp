/*
 * Builds, copies, prints and converts proxy errors. Each factory sets the kind together with the
 * field that kind uses: payload_ for an I/O error or a text, code_ for a status, reply code or
 * hop, inner_ for a wrapped error. The accessors and to_string rely on that pairing. The
 * proxy-error classifiers judge the innermost error of a relay chain, and the conversions and the
 * choice between two dial failures build on these tests.
 */
#include "common/proxy_error.hpp"

namespace vesk::common {

ProxyError ProxyError::io(IoError e) {
  ProxyError p(ProxyErrorKind::Io);
  p.payload_ = std::move(e);
  return p;
}

// Each use defines one factory that stores its text in payload_; K must be the name of a
// ProxyErrorKind enumerator.
#define VESK_TEXT_KIND(fn, K)                  \
  ProxyError ProxyError::fn(std::string text) { \
    ProxyError p(ProxyErrorKind::K);           \
    p.payload_ = std::move(text);              \
    return p;                                  \
  }
VESK_TEXT_KIND(config, Config)
VESK_TEXT_KIND(dns, Dns)
VESK_TEXT_KIND(proxy, Proxy)
VESK_TEXT_KIND(not_supported, NotSupported)
VESK_TEXT_KIND(other, Other)
#undef VESK_TEXT_KIND

ProxyError ProxyError::auth_failed() { return ProxyError(ProxyErrorKind::AuthFailed); }

ProxyError ProxyError::http_connect_failed(std::uint16_t status) {
  ProxyError p(ProxyErrorKind::HttpConnectFailed);
  p.code_ = status;
  return p;
}

ProxyError ProxyError::socks5_connect_failed(std::uint8_t reply_code) {
  ProxyError p(ProxyErrorKind::Socks5ConnectFailed);
  p.code_ = reply_code;
  return p;
}

ProxyError ProxyError::socks5_no_acceptable_auth() {
  return ProxyError(ProxyErrorKind::Socks5NoAcceptableAuth);
}

ProxyError ProxyError::no_proxy_available() { return ProxyError(ProxyErrorKind::NoProxyAvailable); }

ProxyError ProxyError::relay_chain_failed(std::size_t hop, ProxyError inner) {
  ProxyError p(ProxyErrorKind::RelayChainFailed);
  p.code_ = hop;
  // The wrapped error lives on the heap because a class cannot hold a member of its own type by
  // value.
  p.inner_ = std::make_unique<ProxyError>(std::move(inner));
  return p;
}

ProxyError ProxyError::udp_not_supported() { return ProxyError(ProxyErrorKind::UdpNotSupported); }

// A unique_ptr cannot be copied, so the inner error is cloned through this same constructor, one
// recursion per nested hop.
ProxyError::ProxyError(const ProxyError& other)
    : kind_(other.kind_),
      payload_(other.payload_),
      code_(other.code_),
      inner_(other.inner_ ? std::make_unique<ProxyError>(*other.inner_) : nullptr) {}

ProxyError& ProxyError::operator=(const ProxyError& other) {
  if (this != &other) {
    // Copying first leaves this error unchanged if an allocation throws. It also keeps `e =
    // *e.inner()` valid, as the source is cloned before the old chain is freed.
    ProxyError copy(other);
    *this = std::move(copy);
  }
  return *this;
}

ProxyError::~ProxyError() = default;

// The view points into payload_, so it must not outlive this error or a change to it.
std::string_view ProxyError::text() const noexcept {
  if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
  return {};
}

// Returns a reference into this object's own chain, or to the object itself when nothing is
// wrapped; it lives no longer than this error.
const ProxyError& ProxyError::innermost() const noexcept {
  const ProxyError* e = this;
  while (e->kind_ == ProxyErrorKind::RelayChainFailed && e->inner_) e = e->inner_.get();
  return *e;
}

std::string ProxyError::to_string() const {
  switch (kind_) {
    case ProxyErrorKind::Io: return fmt::format("IO error: {}", io_error().message());
    case ProxyErrorKind::Config: return fmt::format("Config error: {}", text());
    case ProxyErrorKind::Dns: return fmt::format("DNS error: {}", text());
    case ProxyErrorKind::Proxy: return fmt::format("Proxy error: {}", text());
    case ProxyErrorKind::NotSupported: return fmt::format("Not supported: {}", text());
    case ProxyErrorKind::AuthFailed: return "proxy authentication failed";
    case ProxyErrorKind::HttpConnectFailed:
      return fmt::format("HTTP CONNECT failed with status {}", code_);
    // The width 4 counts the "0x" prefix, so reply code 5 prints as 0x05.
    case ProxyErrorKind::Socks5ConnectFailed:
      return fmt::format("SOCKS5 connect failed with reply code {:#04x}", code_);
    case ProxyErrorKind::Socks5NoAcceptableAuth:
      return "SOCKS5: no acceptable authentication method";
    case ProxyErrorKind::NoProxyAvailable: return "no proxy available";
    // Recurses, so nested hops read from the outside in: "relay chain failed at hop 1: relay chain
    // failed at hop 0: DNS error: ...".
    case ProxyErrorKind::RelayChainFailed:
      return fmt::format("relay chain failed at hop {}: {}", code_, inner_->to_string());
    case ProxyErrorKind::UdpNotSupported: return "UDP not supported by this relay chain";
    case ProxyErrorKind::Other: return std::string(text());
  }
  return std::string(text());
}

bool is_os_level_io_error(const IoError& e) noexcept {
  return e.os_code().has_value() || e.kind() == IoErrorKind::OutOfMemory;
}

bool is_os_level_proxy_error(const ProxyError& e) noexcept {
  const ProxyError& in = e.innermost();
  return in.kind() == ProxyErrorKind::Io && is_os_level_io_error(in.io_error());
}

bool is_unsupported_proxy_error(const ProxyError& e) noexcept {
  const ProxyError& in = e.innermost();
  switch (in.kind()) {
    case ProxyErrorKind::UdpNotSupported:
    case ProxyErrorKind::NotSupported: return true;
    case ProxyErrorKind::Io: return in.io_error().kind() == IoErrorKind::Unsupported;
    default: return false;
  }
}

std::variant<IoError, ProxyError> split_io_error(ProxyError e) {
  if (e.kind_ == ProxyErrorKind::Io) return std::get<IoError>(std::move(e.payload_));
  if (e.kind_ != ProxyErrorKind::RelayChainFailed) return e;
  // Moving out of *e.inner_ leaves e.code_ intact for the rebuild below. Hop 1 around an Io error
  // comes back as the bare IoError, while hop 1 around a Dns error comes back as hop 1 around that
  // Dns error.
  auto inner = split_io_error(std::move(*e.inner_));
  if (auto* io = std::get_if<IoError>(&inner)) return std::move(*io);
  return ProxyError::relay_chain_failed(e.code_, std::get<ProxyError>(std::move(inner)));
}

IoError proxy_error_to_io_error(ProxyError e, std::string_view context) {
  // Tested before the split, which consumes `e` and would strip the hops and context from an Io
  // error of kind Unsupported, and after which UdpNotSupported would end up as Other.
  if (is_unsupported_proxy_error(e))
    return IoError(IoErrorKind::Unsupported, fmt::format("{}: {}", context, e.to_string()));
  auto split = split_io_error(std::move(e));
  if (auto* io = std::get_if<IoError>(&split)) return std::move(*io);
  return IoError(IoErrorKind::Other,
                 fmt::format("{}: {}", context, std::get<ProxyError>(split).to_string()));
}

ProxyError proxy_error_with_context(std::string_view context, IoError e) {
  // Kept as Io because turning it into text would lose the OS code and kind that the classifiers
  // above test.
  if (is_os_level_io_error(e) || e.kind() == IoErrorKind::Unsupported)
    return ProxyError::io(std::move(e));
  return ProxyError::proxy(fmt::format("{}: {}", context, e.message()));
}

ProxyError prefer_proxy_error(std::optional<ProxyError> earlier, ProxyError later) {
  // An earlier refusal with an OS code beats a later protocol error; if both are OS-level, or
  // neither is, the later one wins.
  if (earlier && is_os_level_proxy_error(*earlier) && !is_os_level_proxy_error(later))
    return std::move(*earlier);
  return later;
}

IoError pick_dial_error(std::optional<IoError> earlier, IoError later) {
  // With no earlier error, as on a first attempt, the later one is returned.
  if (earlier && is_os_level_io_error(*earlier) && !is_os_level_io_error(later))
    return std::move(*earlier);
  return later;
}

}  // namespace vesk::common
