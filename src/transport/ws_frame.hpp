// WebSocket framing (RFC 6455, section 5) without I/O: frame heads read and
// written, payload masking.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace vesk::transport {

// Caps on what the peer sends, checked on each frame head before anything
// is allocated.
inline constexpr std::uint64_t kWsMaxMessageSize = 4 * 1024 * 1024;
inline constexpr std::uint64_t kWsMaxFrameSize = 1024 * 1024;
// The largest frame head: 2 bytes, an 8-byte length and a 4-byte mask.
inline constexpr std::size_t kWsMaxFrameHead = 14;

enum class WsOpcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

constexpr bool is_control(WsOpcode op) noexcept { return static_cast<std::uint8_t>(op) >= 8; }

struct WsFrameHead {
  bool fin = true;
  WsOpcode opcode = WsOpcode::Binary;
  std::optional<std::array<std::uint8_t, 4>> mask;
  std::uint64_t length = 0;  // payload bytes
  std::size_t size = 0;      // bytes of the head itself
};

// Which side reads: a client refuses masked frames, a server unmasked ones.
enum class WsRole : std::uint8_t { Client, Server };

// parse_ws_frame_head reads one frame head from the front of `bytes`:
// nothing when more bytes are needed, else the head, or the protocol fault
// as text: reserved bits, an unknown opcode, a fragmented or long control
// frame, a 64-bit length with its top bit set, a frame longer than
// kWsMaxFrameSize, the wrong masking for `reader`.
std::expected<std::optional<WsFrameHead>, std::string> parse_ws_frame_head(std::span<const std::uint8_t> bytes,
                                                                           WsRole reader);

// write_ws_frame_head writes the head of a frame into `out` and returns its
// size (the shortest length form).
std::size_t write_ws_frame_head(const WsFrameHead& head, std::span<std::uint8_t, kWsMaxFrameHead> out) noexcept;

// ws_mask_copy copies `src` to `dst` (same size; they may be the same
// bytes) XORed with `mask`, the payload's `offset`th byte first.
void ws_mask_copy(std::span<const std::uint8_t> src, std::uint8_t* dst, const std::array<std::uint8_t, 4>& mask,
                  std::uint64_t offset) noexcept;

}  // namespace vesk::transport
