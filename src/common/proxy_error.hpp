// ProxyError: the error of dialing, handshaking and relaying, shared by every
// outbound. One kind plus its payload; RelayChainFailed wraps the error of
// the hop that failed, and may itself wrap another RelayChainFailed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "common/io_error.hpp"

namespace vesk::common {

enum class ProxyErrorKind : std::uint8_t {
  Io = 0,                      // "IO error: {}"
  Config = 1,                  // "Config error: {}"
  Dns = 2,                     // "DNS error: {}"
  Proxy = 3,                   // "Proxy error: {}"
  NotSupported = 4,            // "Not supported: {}"
  AuthFailed = 5,              // "proxy authentication failed"
  HttpConnectFailed = 6,       // "HTTP CONNECT failed with status {}"
  Socks5ConnectFailed = 7,     // "SOCKS5 connect failed with reply code 0x{:02x}"
  Socks5NoAcceptableAuth = 8,  // "SOCKS5: no acceptable authentication method"
  NoProxyAvailable = 9,        // "no proxy available"
  RelayChainFailed = 10,       // "relay chain failed at hop {}: {}"
  UdpNotSupported = 11,        // "UDP not supported by this relay chain"
  Other = 12,                  // the text itself
};

class ProxyError {
 public:
  static ProxyError io(IoError e);
  static ProxyError config(std::string text);
  static ProxyError dns(std::string text);
  static ProxyError proxy(std::string text);
  static ProxyError not_supported(std::string text);
  static ProxyError auth_failed();
  static ProxyError http_connect_failed(std::uint16_t status);
  static ProxyError socks5_connect_failed(std::uint8_t reply_code);
  static ProxyError socks5_no_acceptable_auth();
  static ProxyError no_proxy_available();
  static ProxyError relay_chain_failed(std::size_t hop, ProxyError inner);
  static ProxyError udp_not_supported();
  static ProxyError other(std::string text);

  // Copies are deep (the inner error of a relay chain is copied too).
  ProxyError(const ProxyError& other);
  ProxyError& operator=(const ProxyError& other);
  ProxyError(ProxyError&&) noexcept = default;
  ProxyError& operator=(ProxyError&&) noexcept = default;
  ~ProxyError();

  ProxyErrorKind kind() const noexcept { return kind_; }

  // Precondition: kind() == Io.
  const IoError& io_error() const { return std::get<IoError>(payload_); }
  // The text of Config, Dns, Proxy, NotSupported and Other; empty otherwise.
  std::string_view text() const noexcept;
  // HttpConnectFailed: the status; Socks5ConnectFailed: the reply code;
  // RelayChainFailed: the hop index; 0 otherwise.
  std::size_t code() const noexcept { return code_; }
  // RelayChainFailed: the hop's error; nullptr otherwise.
  const ProxyError* inner() const noexcept { return inner_.get(); }
  // The innermost error, following RelayChainFailed wrappers.
  const ProxyError& innermost() const noexcept;

  // The display text (fmt_proxy_error).
  std::string to_string() const;

 private:
  friend std::variant<IoError, ProxyError> split_io_error(ProxyError e);
  explicit ProxyError(ProxyErrorKind kind) : kind_(kind) {}

  ProxyErrorKind kind_;
  std::variant<std::monostate, IoError, std::string> payload_;
  std::size_t code_ = 0;
  std::unique_ptr<ProxyError> inner_;
};

inline std::string fmt_proxy_error(const ProxyError& e) { return e.to_string(); }

// is_os_level_io_error: the error carries an OS error code, or is out of memory.
bool is_os_level_io_error(const IoError& e) noexcept;
// is_os_level_proxy_error: the innermost error (through relay-chain wrappers)
// is Io and OS-level.
bool is_os_level_proxy_error(const ProxyError& e) noexcept;
// is_unsupported_proxy_error: through relay-chain wrappers, UdpNotSupported,
// NotSupported, or Io of kind Unsupported.
bool is_unsupported_proxy_error(const ProxyError& e) noexcept;
// split_io_error: Io gives its I/O error; a relay chain whose inner error
// yields an I/O error gives that error (the hop is dropped), otherwise the
// same hop around the split inner error; every other kind comes back as is.
std::variant<IoError, ProxyError> split_io_error(ProxyError e);
// proxy_error_to_io_error, for callers that speak I/O errors: an unsupported
// error becomes Unsupported "{context}: {display}"; an error that splits to an
// I/O error gives it unchanged; anything else becomes Other
// "{context}: {display of the split error}".
IoError proxy_error_to_io_error(ProxyError e, std::string_view context);
// proxy_error_with_context: an OS-level or Unsupported I/O error stays Io;
// any other becomes Proxy "{context}: {io text}".
ProxyError proxy_error_with_context(std::string_view context, IoError e);
// prefer_proxy_error keeps one error of the successive attempts of a dial:
// the later one, unless the earlier one is OS-level and the later is not.
// OS-level errors (refused, reset, unreachable) say more about why a dial
// failed than the timeouts and protocol errors that follow them.
ProxyError prefer_proxy_error(std::optional<ProxyError> earlier, ProxyError later);
// pick_dial_error: the same rule for I/O errors, with is_os_level_io_error.
IoError pick_dial_error(std::optional<IoError> earlier, IoError later);

}  // namespace vesk::common

template <>
struct fmt::formatter<vesk::common::ProxyError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const vesk::common::ProxyError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
