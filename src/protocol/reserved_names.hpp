// Destination names that published client formats reserve to ask the server
// for something other than a plain connection. A client writes them as the
// target of an ordinary stream; the server recognises them before it dials.
#pragma once

#include <cstdint>
#include <string_view>

namespace vesk::protocol {

// UDP-over-TCP: the stream carries framed datagrams instead of a connection.
inline constexpr std::string_view kUdpOverTcpV1Name = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kUdpOverTcpV2Name = "sp.v2.udp-over-tcp.arpa";

// The multiplex destination: the stream carries a mux session whose first
// byte names the session protocol.
inline constexpr std::string_view kMuxDestinationName = "sp.mux.sing-box.arpa";
inline constexpr std::uint16_t kMuxDestinationPort = 444;

// The protocol byte that opens a stream to the multiplex destination.
enum class MuxProtocolByte : std::uint8_t {
  Smux = 0,
  Yamux = 1,
  H2Mux = 2,
};

}  // namespace vesk::protocol
