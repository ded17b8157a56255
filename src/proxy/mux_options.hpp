// MuxOptions: how an adapter multiplexes its streams over pooled physical
// connections, as a proxy entry's `smux` (or legacy `mux`) mapping sets it.
#pragma once

#include <cstdint>
#include <string_view>

namespace vesk::proxy {

enum class MuxProtocol : std::uint8_t { Smux, Yamux, H2mux, Muxcool };

// The entry's name for each protocol ("smux", "yamux", "h2mux", "muxcool").
constexpr std::string_view mux_protocol_name(MuxProtocol p) noexcept {
  switch (p) {
    case MuxProtocol::Smux: return "smux";
    case MuxProtocol::Yamux: return "yamux";
    case MuxProtocol::H2mux: return "h2mux";
    case MuxProtocol::Muxcool: return "muxcool";
  }
  return "h2mux";
}

inline constexpr std::uint64_t kDefaultMuxCount = 4;

struct MuxOptions {
  std::uint64_t max_connections = kDefaultMuxCount;
  std::uint64_t min_streams = kDefaultMuxCount;
  std::uint64_t max_streams = kDefaultMuxCount;
  MuxProtocol protocol = MuxProtocol::H2mux;
  bool padding = false;
  bool only_tcp = false;

  friend bool operator==(const MuxOptions&, const MuxOptions&) = default;
};

}  // namespace vesk::proxy
