// The client side of SOCKS5 (RFC 1928) and its username/password
// sub-negotiation (RFC 1929), without I/O: the messages a client writes and
// the checks of the server's replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/ip_addr.hpp"
#include "common/metadata.hpp"
#include "common/proxy_error.hpp"
#include "protocol/socks5/address.hpp"

namespace vesk::protocol::socks5 {

// RFC 1929: ULEN and PLEN are one byte each.
inline constexpr std::size_t kSocks5MaxCredentialLen = 255;
// The reply head: VER, REP, RSV, ATYP.
inline constexpr std::size_t kSocks5ReplyHeadLen = 4;

// check_socks5_credentials: the RFC 1929 length limits, as Proxy errors
// naming the length (never the value).
std::expected<void, common::ProxyError> check_socks5_credentials(std::string_view username,
                                                                 std::string_view password);

// socks5_greeting: 05 01 00 without credentials, 05 02 00 02 with them.
std::vector<std::uint8_t> socks5_greeting(bool with_credentials);

enum class Socks5Method { NoAuth, UserPass };

// check_method_selection reads the server's 2-byte choice. Version other
// than 5: Proxy "socks5: unexpected version byte {} in method selection";
// 0xFF: Socks5NoAcceptableAuth; 0x00: NoAuth; 0x02 when credentials were
// offered: UserPass; anything else: Proxy "socks5: server selected method {}
// that was not offered".
std::expected<Socks5Method, common::ProxyError> check_method_selection(std::span<const std::uint8_t, 2> reply,
                                                                       bool offered_credentials);

// socks5_auth_request: 01 ULEN user PLEN password. Precondition: the
// lengths passed check_socks5_credentials.
std::vector<std::uint8_t> socks5_auth_request(std::string_view username, std::string_view password);

// check_auth_reply: a non-zero status is AuthFailed; the version byte is not
// examined (servers differ in what they put there).
std::expected<void, common::ProxyError> check_auth_reply(std::span<const std::uint8_t, 2> reply);

// socks5_connect_request: 05 01 00 and the destination, by host (ATYP 0x03)
// whenever the metadata has one, else by IP. Proxy errors: "socks5: hostname
// too long ({} bytes, max 255 per protocol)", "socks5: no destination
// address in metadata".
std::expected<std::vector<std::uint8_t>, common::ProxyError> socks5_connect_request(const common::Metadata& m);

// socks5_udp_associate_request: 05 03 00 01 00 00 00 00 00 00.
std::span<const std::uint8_t> socks5_udp_associate_request();

// check_reply_head reads VER REP RSV ATYP: a non-zero REP is
// Socks5ConnectFailed(REP) (the rest of the reply is left unread); success
// gives the ATYP. The version byte is not examined.
std::expected<std::uint8_t, common::ProxyError> check_reply_head(std::span<const std::uint8_t, 4> head);

// bound_addr_len: the bytes that follow the head for an ATYP of 0x01 or
// 0x04 (address and port); for 0x03 the caller reads the length byte first
// and then that many plus 2. Other values: Proxy "socks5: unknown atyp {}
// in response".
std::expected<std::size_t, common::ProxyError> bound_addr_len(std::uint8_t atyp);

// The relay a UDP ASSOCIATE reply announces.
struct Socks5RelayAddr {
  common::SocketAddr addr;
};
struct Socks5RelayDomain {
  std::string host;
  std::uint16_t port = 0;
};
// The server's own address: it announced 0.0.0.0 or ::.
struct Socks5RelayServer {
  bool ipv6 = false;
  std::uint16_t port = 0;
};
using Socks5Relay = std::variant<Socks5RelayAddr, Socks5RelayDomain, Socks5RelayServer>;

// fmt_socks5_relay: the debug form shown in the unusable-relay error, as in
// `Addr(127.0.0.1:5000)`, `Domain { host: "relay", port: 0 }`,
// `Server { ipv6: false, port: 0 }`.
std::string fmt_socks5_relay(const Socks5Relay& r);
std::uint16_t socks5_relay_port(const Socks5Relay& r);

// parse_associate_relay reads the announced relay after the head, from
// `body` (for 0x03 the length byte, the name and the port). Proxy errors:
// "socks5: empty domain in UDP associate reply", "socks5: non-utf8 bound
// domain", "socks5: unknown atyp {} in response", and a body cut short as
// "socks5: truncated UDP associate reply". A port of 0 is not checked here.
std::expected<Socks5Relay, common::ProxyError> parse_associate_relay(std::uint8_t atyp,
                                                                     std::span<const std::uint8_t> body);

}  // namespace vesk::protocol::socks5
