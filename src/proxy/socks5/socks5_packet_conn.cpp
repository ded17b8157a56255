/*
 * Carries datagrams over one SOCKS5 UDP association. Sending puts the UDP header in front of the
 * payload and hands the whole to the transport; receiving decodes that header and leaves only the
 * payload in the caller's buffer. The chained flag adds checks on the sender, the frame size and
 * short writes. The control task is held beside the transport and ended by close, which the
 * destructor also runs.
 */
#include "proxy/socks5/socks5_packet_conn.hpp"

#include <cstring>

#include <fmt/format.h>

#include "common/log.hpp"
#include "protocol/socks5/udp.hpp"

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;
using common::ProxyError;
using protocol::socks5::decode_socks5_udp;
using protocol::socks5::encode_socks5_udp;
using protocol::socks5::Socks5Datagram;
using protocol::socks5::Socks5UdpDomain;

constexpr std::string_view kSocks5PacketConnLogTarget = "vesk_proxy::socks";
// A chained datagram is handed to the front whole; its frame length is a u16.
constexpr std::size_t kChainedDatagramLimit = 65536;

std::string fmt_expected_peer(const common::ExpectedPeer& p) {
  if (const auto* sa = std::get_if<common::SocketAddr>(&p.endpoint)) return sa->to_string();
  const auto& d = std::get<common::DomainPeer>(p.endpoint);
  return fmt::format("{}:{}", d.domain, d.port);
}

}  // namespace

Socks5PacketConn::Socks5PacketConn(Options options) : o_(std::move(options)) {}

// close may already have been called, so aborting the task and closing a chained transport must
// both bear repetition.
Socks5PacketConn::~Socks5PacketConn() { (void)close(); }

asio::awaitable<std::expected<common::RecvFrom, ProxyError>> Socks5PacketConn::recv_from(asio::mutable_buffer buf) {
  auto* bytes = static_cast<std::uint8_t*>(buf.data());
  for (;;) {
    auto got = co_await o_.transport->recv_from(buf);
    if (!got) co_return std::unexpected(std::move(got.error()));
    // A direct transport is connected to the relay, so only chained mode has to compare the source
    // here, before the bytes are decoded.
    if (o_.chained && !common::expected_peer_matches(o_.expected_peer, got->source)) {
      VESK_DEBUG(kSocks5PacketConnLogTarget, "socks5 udp: dropped chained datagram from {} (expected {})",
                 common::SocketAddr{got->source.ip.to_canonical(), got->source.port},
                 fmt_expected_peer(o_.expected_peer));
      continue;
    }
    auto header = decode_socks5_udp(std::span<const std::uint8_t>(bytes, got->len));
    if (!header) {
      VESK_DEBUG(kSocks5PacketConnLogTarget, "socks5 udp: dropping malformed relay datagram: {}", header.error());
      continue;
    }
    // The buffer must hold header and payload together: 110 bytes received with a 10-byte IPv4
    // header leave 100.
    const std::size_t payload = got->len - header->header_len;
    // The two ranges overlap when the payload is longer than the header, which rules out memcpy.
    std::memmove(bytes, bytes + header->header_len, payload);
    co_return common::RecvFrom{payload, header->source};
  }
}

asio::awaitable<std::expected<std::size_t, ProxyError>> Socks5PacketConn::send_to(asio::const_buffer datagram,
                                                                                  common::SocketAddr target) {
  const std::span<const std::uint8_t> payload(static_cast<const std::uint8_t*>(datagram.data()), datagram.size());
  Socks5Datagram out;
  if (o_.domain_target) {
    encode_socks5_udp(out, Socks5UdpDomain{o_.domain_target->host, o_.domain_target->port}, payload);
  } else {
    encode_socks5_udp(out, target, payload);
  }
  // Direct mode: the relay address; chained towards a name: the front knows
  // the name, the address only carries the port.
  common::SocketAddr to;
  if (const auto* addr = std::get_if<common::SocketAddr>(&o_.relay)) {
    to = *addr;
  } else {
    to = common::SocketAddr{common::IpAddr::v4(std::uint32_t{0}), std::get<HostPort>(o_.relay).port};
  }
  // The limit counts the header too: after a 10-byte one, 65525 payload bytes make 65535 and pass,
  // one more is refused.
  if (o_.chained && out.size() >= kChainedDatagramLimit)
    co_return std::unexpected(
        ProxyError::proxy(fmt::format("socks5 udp: {}B datagram exceeds the u16 frame limit", out.size())));
  auto sent = co_await o_.transport->send_to(asio::buffer(out.data(), out.size()), to);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (o_.chained && *sent < out.size())
    co_return std::unexpected(
        ProxyError::proxy(fmt::format("socks5 udp: short write on chained conn ({} < {})", *sent, out.size())));
  // The transport's count includes the header, so the caller gets the size it passed in.
  co_return datagram.size();
}

std::expected<common::SocketAddr, ProxyError> Socks5PacketConn::local_addr() const {
  return o_.transport->local_addr();
}

std::expected<void, ProxyError> Socks5PacketConn::close() {
  o_.control.abort();
  if (o_.chained) return o_.transport->close();
  return {};
}

}  // namespace vesk::proxy
