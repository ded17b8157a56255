/*
 * Parses, writes and masks WebSocket frames in buffers the caller supplies, keeping no state
 * between calls. A reader calls parse_ws_frame_head with more bytes until it yields a head, whose
 * `size` is where the payload starts. A sender writes the head with write_ws_frame_head, then the
 * payload through ws_mask_copy with the same key.
 */
#include "transport/ws_frame.hpp"

#include <cstring>

#include <fmt/format.h>

namespace vesk::transport {

std::expected<std::optional<WsFrameHead>, std::string> parse_ws_frame_head(std::span<const std::uint8_t> bytes,
                                                                           WsRole reader) {
  if (bytes.size() < 2) return std::nullopt;
  WsFrameHead head;
  const std::uint8_t b0 = bytes[0];
  const std::uint8_t b1 = bytes[1];
  // Faults in the first two bytes are reported at once, even when the rest of the head has not
  // arrived.
  if ((b0 & 0x70) != 0) return std::unexpected("reserved bits are non-zero");
  head.fin = (b0 & 0x80) != 0;
  const std::uint8_t op = b0 & 0x0F;
  // Refuses 3-7 and 11-15, so the cast below yields only named opcodes.
  if ((op > 2 && op < 8) || op > 10) return std::unexpected(fmt::format("unknown opcode {}", op));
  head.opcode = static_cast<WsOpcode>(op);
  const bool masked = (b1 & 0x80) != 0;
  if (masked && reader == WsRole::Client) return std::unexpected("received a masked frame from the server");
  if (!masked && reader == WsRole::Server) return std::unexpected("received an unmasked frame from the client");
  std::uint64_t len = b1 & 0x7F;
  std::size_t pos = 2;
  // 126 and 127 announce a longer length field. With b1 = 0xFE the frame is masked and has 2
  // length bytes, so the head takes 2 + 2 + 4 = 8 bytes.
  const std::size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
  if (bytes.size() < pos + ext + (masked ? 4 : 0)) return std::nullopt;
  if (ext != 0) {
    len = 0;
    for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | bytes[pos + i];
    pos += ext;
    // The frame size cap below would refuse this too; testing it first gives it its own text.
    if (len >> 63) return std::unexpected("invalid frame length");
  }
  if (is_control(head.opcode)) {
    if (!head.fin) return std::unexpected("fragmented control frame");
    if (len > 125) return std::unexpected("control frame too big (payload must be 125 bytes or less)");
  }
  if (len > kWsMaxFrameSize) return std::unexpected(fmt::format("frame too long: {} > {}", len, kWsMaxFrameSize));
  if (masked) {
    std::array<std::uint8_t, 4> key{};
    std::memcpy(key.data(), bytes.data() + pos, 4);
    head.mask = key;
    pos += 4;
  }
  head.length = len;
  head.size = pos;
  return head;
}

std::size_t write_ws_frame_head(const WsFrameHead& head, std::span<std::uint8_t, kWsMaxFrameHead> out) noexcept {
  out[0] = static_cast<std::uint8_t>((head.fin ? 0x80 : 0) | static_cast<std::uint8_t>(head.opcode));
  const std::uint8_t mask_bit = head.mask ? 0x80 : 0;
  std::size_t pos = 2;
  // `length` alone picks the form; `head.size` is not read. 125 fits in the second byte, and 300
  // becomes 126, 0x01, 0x2C, high byte first.
  if (head.length < 126) {
    out[1] = static_cast<std::uint8_t>(mask_bit | head.length);
  } else if (head.length <= 0xFFFF) {
    out[1] = mask_bit | 126;
    out[2] = static_cast<std::uint8_t>(head.length >> 8);
    out[3] = static_cast<std::uint8_t>(head.length);
    pos = 4;
  } else {
    out[1] = mask_bit | 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(head.length >> (56 - 8 * i));
    pos = 10;
  }
  if (head.mask) {
    std::memcpy(out.data() + pos, head.mask->data(), 4);
    pos += 4;
  }
  return pos;
}

void ws_mask_copy(std::span<const std::uint8_t> src, std::uint8_t* dst, const std::array<std::uint8_t, 4>& mask,
                  std::uint64_t offset) noexcept {
  // The key rotated to the payload offset, repeated to eight bytes, so the
  // bulk goes a word at a time.
  std::uint8_t key8[8];
  // `offset` lets a payload be masked in pieces: at offset 5 the key bytes run mask[1], mask[2],
  // mask[3], mask[0] and repeat. Eight is a multiple of four, so the same word fits every later
  // step.
  for (std::size_t i = 0; i < 8; ++i) key8[i] = mask[(offset + i) & 3];
  std::uint64_t word_key = 0;
  std::memcpy(&word_key, key8, 8);
  std::size_t i = 0;
  const std::size_t n = src.size();
  // The bulk 32 bytes a round in 16-byte vectors, which every x86-64 and
  // arm64 target has.
  using Block = std::uint64_t __attribute__((vector_size(16)));
  const Block block_key = {word_key, word_key};
  // A 45-byte payload takes one 32-byte round, one 8-byte word and 5 single bytes. memcpy does the
  // loads and stores because neither buffer need be aligned.
  for (; i + 2 * sizeof(Block) <= n; i += 2 * sizeof(Block)) {
    Block a;
    Block b;
    std::memcpy(&a, src.data() + i, sizeof a);
    std::memcpy(&b, src.data() + i + sizeof a, sizeof b);
    a ^= block_key;
    b ^= block_key;
    std::memcpy(dst + i, &a, sizeof a);
    std::memcpy(dst + i + sizeof a, &b, sizeof b);
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, src.data() + i, 8);
    w ^= word_key;
    std::memcpy(dst + i, &w, 8);
  }
  // `i` is a multiple of 8 on entry, so the tail starts at key8[0].
  for (; i < n; ++i) dst[i] = src[i] ^ key8[i & 7];
}

}  // namespace vesk::transport
