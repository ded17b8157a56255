// Socks5PacketConn: one UDP association of the SOCKS5 client. Datagrams go
// to the relay the server announced, wrapped in the RFC 1928 UDP header;
// the TCP control connection lives in a task for as long as the association.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/async/task.hpp"
#include "common/outbound/expected_peer.hpp"
#include "common/outbound/packet_conn.hpp"
#include "proxy/dialer/tcp_dialer.hpp"

namespace vesk::proxy {

class Socks5PacketConn final : public common::ProxyPacketConn {
 public:
  struct Options {
    // Direct mode: a UDP connection connected to the relay address. Chained
    // mode: the front proxy's packet connection towards the relay.
    common::ProxyPacketConnPtr transport;
    bool chained = false;
    // Where datagrams are addressed: the relay's address, or (chained, when
    // the front was asked for a name) the relay's name and port.
    UdpTarget relay;
    // The dial's unresolved domain destination: every datagram names it.
    std::optional<HostPort> domain_target;
    // Checked on receive in chained mode.
    common::ExpectedPeer expected_peer;
    common::TaskHandle<void> control;
  };

  explicit Socks5PacketConn(Options options);
  ~Socks5PacketConn() override;

  // recv_from receives into `buf` until one datagram passes the checks (see
  // decode_socks5_udp; in chained mode also the expected peer), moves its
  // payload to the start of `buf` and reports the source written in its
  // header. Dropped datagrams are logged at debug level only.
  boost::asio::awaitable<std::expected<common::RecvFrom, common::ProxyError>> recv_from(
      boost::asio::mutable_buffer buf) override;
  // send_to wraps `datagram` for `target` (or for the domain target when the
  // dial had one) and reports the payload's length.
  boost::asio::awaitable<std::expected<std::size_t, common::ProxyError>> send_to(
      boost::asio::const_buffer datagram, common::SocketAddr target) override;
  std::expected<common::SocketAddr, common::ProxyError> local_addr() const override;
  // close ends the control task (closing the association at the server)
  // and, in chained mode, closes the front's packet connection.
  std::expected<void, common::ProxyError> close() override;

 private:
  Options o_;
};

}  // namespace vesk::proxy
