/*
 * Builds each message a SOCKS5 client sends and judges each reply, leaving the reads and writes to
 * the caller. The order is greeting, method selection, the login exchange if UserPass was chosen,
 * then a CONNECT or UDP ASSOCIATE request and its reply. No state is kept between calls, so the
 * caller carries forward what later steps need: whether credentials were offered, and the ATYP
 * that tells how to read the rest of the reply. Failures come back as ProxyError values.
 */
#include "protocol/socks5/client.hpp"

#include <array>
#include <cassert>

#include <fmt/format.h>

#include "common/bytes/byte_reader.hpp"
#include "common/bytes/byte_writer.hpp"
#include "common/log/escape.hpp"

namespace vesk::protocol::socks5 {
namespace {

using common::ProxyError;

// Takes the written bytes out of `w`. A failed finish is treated as a programming error, not a
// runtime one, so builders must check variable lengths before they write.
std::vector<std::uint8_t> finish(common::ByteWriter& w) {
  auto bytes = w.finish();
  assert(bytes);
  return std::move(*bytes);
}

}  // namespace

std::expected<void, ProxyError> check_socks5_credentials(std::string_view username, std::string_view password) {
  if (username.size() > kSocks5MaxCredentialLen)
    return std::unexpected(ProxyError::proxy(
        fmt::format("socks5: username too long ({} bytes, max 255 per RFC 1929)", username.size())));
  if (password.size() > kSocks5MaxCredentialLen)
    return std::unexpected(ProxyError::proxy(
        fmt::format("socks5: password too long ({} bytes, max 255 per RFC 1929)", password.size())));
  return {};
}

std::vector<std::uint8_t> socks5_greeting(bool with_credentials) {
  // The second byte counts the methods that follow. No-authentication is offered even with
  // credentials, so the server may skip the login.
  if (with_credentials) return {kSocks5Version, 2, kSocks5MethodNoAuth, kSocks5MethodUserPass};
  return {kSocks5Version, 1, kSocks5MethodNoAuth};
}

std::expected<Socks5Method, ProxyError> check_method_selection(std::span<const std::uint8_t, 2> reply,
                                                               bool offered_credentials) {
  if (reply[0] != kSocks5Version)
    return std::unexpected(ProxyError::proxy(
        fmt::format("socks5: unexpected version byte {} in method selection", fmt_socks5_byte(reply[0]))));
  const std::uint8_t method = reply[1];
  // 0xFF is a refusal rather than a choice, so it gets its own error before the test for methods
  // that were not offered.
  if (method == kSocks5MethodNoAcceptable) return std::unexpected(ProxyError::socks5_no_acceptable_auth());
  if (method == kSocks5MethodNoAuth) return Socks5Method::NoAuth;
  // A method we did not offer (0x02 without credentials included) cannot be
  // spoken: fail rather than carry on unauthenticated.
  if (method == kSocks5MethodUserPass && offered_credentials) return Socks5Method::UserPass;
  return std::unexpected(ProxyError::proxy(
      fmt::format("socks5: server selected method {} that was not offered", fmt_socks5_byte(method))));
}

std::vector<std::uint8_t> socks5_auth_request(std::string_view username, std::string_view password) {
  // The 3 covers the version and the two length bytes: "bob" with "pw" gives 01 03 62 6f 62 02 70
  // 77, 3 + 3 + 2 = 8 bytes.
  common::ByteWriter w(3 + username.size() + password.size());
  w.put_u8(kSocks5AuthVersion);
  // One byte holds the length, so a name over 255 bytes would be announced with a wrong length;
  // hence the credential check beforehand.
  w.put_u8(static_cast<std::uint8_t>(username.size()));
  w.put_bytes(username);
  w.put_u8(static_cast<std::uint8_t>(password.size()));
  w.put_bytes(password);
  return finish(w);
}

std::expected<void, ProxyError> check_auth_reply(std::span<const std::uint8_t, 2> reply) {
  if (reply[1] != 0) return std::unexpected(ProxyError::auth_failed());
  return {};
}

std::expected<std::vector<std::uint8_t>, ProxyError> socks5_connect_request(const common::Metadata& m) {
  const std::string_view host = m.host.view();
  // Checked before anything is written, because put_socks5_domain only asserts this limit.
  if (host.size() > kSocks5MaxDomainLen)
    return std::unexpected(ProxyError::proxy(
        fmt::format("socks5: hostname too long ({} bytes, max 255 per protocol)", host.size())));
  common::ByteWriter w(3 + socks5_domain_len(host));
  w.put_u8(kSocks5Version);
  w.put_u8(kSocks5CmdConnect);
  w.put_u8(0);
  // The host wins even when an IP is also present, which leaves name resolution to the server.
  if (!host.empty()) {
    put_socks5_domain(w, host, m.destinationPort);
  } else if (m.destinationIP) {
    put_socks5_addr(w, common::SocketAddr{*m.destinationIP, m.destinationPort});
  } else {
    return std::unexpected(ProxyError::proxy("socks5: no destination address in metadata"));
  }
  return finish(w);
}

// The zero address and port mean the client does not say where its datagrams will come from. The
// array is static, so the returned span stays valid after the call.
std::span<const std::uint8_t> socks5_udp_associate_request() {
  static constexpr std::array<std::uint8_t, 10> kRequest = {
      kSocks5Version, kSocks5CmdUdpAssociate, 0, kSocks5AtypIpv4, 0, 0, 0, 0, 0, 0};
  return kRequest;
}

std::expected<std::uint8_t, ProxyError> check_reply_head(std::span<const std::uint8_t, 4> head) {
  // REP is tested before ATYP is handed out, so a caller never goes on to measure the address of a
  // refused request.
  if (head[1] != 0) return std::unexpected(ProxyError::socks5_connect_failed(head[1]));
  return head[3];
}

// A domain has no fixed length and lands in the error branch here, so the caller must handle 0x03
// before calling.
std::expected<std::size_t, ProxyError> bound_addr_len(std::uint8_t atyp) {
  switch (atyp) {
    case kSocks5AtypIpv4: return 4 + 2;
    case kSocks5AtypIpv6: return 16 + 2;
    default:
      return std::unexpected(
          ProxyError::proxy(fmt::format("socks5: unknown atyp {} in response", fmt_socks5_byte(atyp))));
  }
}

std::string fmt_socks5_relay(const Socks5Relay& r) {
  if (const auto* a = std::get_if<Socks5RelayAddr>(&r)) return fmt::format("Addr({})", a->addr);
  // The host is text the server chose, so it is escaped before it reaches an error message.
  // Doubled braces print as single ones.
  if (const auto* d = std::get_if<Socks5RelayDomain>(&r))
    return fmt::format("Domain {{ host: \"{}\", port: {} }}", common::log::escape_for_log(d->host), d->port);
  return fmt::format("Server {{ ipv6: {} }}", std::get<Socks5RelayServer>(r).ipv6);
}

// The address alternative keeps its port inside `addr`; the other two hold it directly. A new
// alternative without a `port` member would fail to compile here.
std::uint16_t socks5_relay_port(const Socks5Relay& r) {
  return std::visit([](const auto& v) -> std::uint16_t {
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Socks5RelayAddr>) return v.addr.port;
    else return v.port;
  }, r);
}

// Sorts the announced address into three kinds: a name, a usable IP, or an unspecified IP that
// stands for the server itself. Bytes left over after the port are not looked at.
std::expected<Socks5Relay, ProxyError> parse_associate_relay(std::uint8_t atyp, std::span<const std::uint8_t> body) {
  const auto truncated = [] { return std::unexpected(ProxyError::proxy("socks5: truncated UDP associate reply")); };
  common::ByteReader r(body);
  if (atyp == kSocks5AtypDomain) {
    std::uint8_t len = 0;
    // Peeked, not read: read_socks5_addr_of expects to consume the length byte itself. The shared
    // codec accepts an empty name, so it is refused here.
    if (!r.peek_u8(len)) return truncated();
    if (len == 0) return std::unexpected(ProxyError::proxy("socks5: empty domain in UDP associate reply"));
  } else if (atyp != kSocks5AtypIpv4 && atyp != kSocks5AtypIpv6) {
    return std::unexpected(
        ProxyError::proxy(fmt::format("socks5: unknown atyp {} in response", fmt_socks5_byte(atyp))));
  }
  auto addr = read_socks5_addr_of(atyp, r);
  if (!addr) {
    if (addr.error() == Socks5AddrError::NonUtf8Domain)
      return std::unexpected(ProxyError::proxy("socks5: non-utf8 bound domain"));
    // Unknown ATYPs were turned away above, so once the encoding error is handled only Truncated
    // remains.
    return truncated();
  }
  if (auto* d = std::get_if<Socks5Domain>(&*addr)) return Socks5RelayDomain{std::move(d->host), d->port};
  const auto& sa = std::get<common::SocketAddr>(*addr);
  if (sa.ip.is_unspecified()) return Socks5RelayServer{sa.ip.is_v6(), sa.port};
  return Socks5RelayAddr{sa};
}

}  // namespace vesk::protocol::socks5
