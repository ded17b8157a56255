#include "listener/tls_sni.hpp"

#include <algorithm>
#include <string_view>

#include "common/bytes/byte_reader.hpp"
#include "common/utf8.hpp"

namespace vesk::listener {
namespace {

using common::ByteReader;

constexpr std::uint8_t kHandshakeRecord = 0x16;
constexpr std::uint8_t kRecordMajorVersion = 0x03;
constexpr std::size_t kRecordHeaderBytes = 5;
constexpr std::uint8_t kClientHello = 0x01;
// Client version (2) and random (32), plus the session id's length byte: a
// shorter ClientHello body cannot be one.
constexpr std::uint32_t kMinClientHelloBody = 35;
constexpr std::size_t kVersionAndRandom = 2 + 32;
constexpr std::uint16_t kServerNameExtension = 0x0000;
constexpr std::uint8_t kHostNameType = 0;

// The ClientHello body, up to its extension block (RFC 8446, 4.1.2).
std::optional<ByteReader> extension_block(ByteReader record) {
  std::uint8_t type = 0;
  std::uint32_t body_len = 0;
  if (!record.read_u8(type) || type != kClientHello) return std::nullopt;
  if (!record.read_u24(body_len) || body_len < kMinClientHelloBody) return std::nullopt;
  ByteReader body;
  if (!record.read_reader(body_len, body)) return std::nullopt;

  ByteReader skipped;
  if (!body.skip(kVersionAndRandom) || !body.read_u8_prefixed(skipped) ||  // session id
      !body.read_u16_prefixed(skipped) ||                                   // cipher suites
      !body.read_u8_prefixed(skipped))                                      // compression methods
    return std::nullopt;
  std::uint16_t declared = 0;
  if (!body.read_u16(declared)) return std::nullopt;
  // The block ends at its declared end or at the end of the handshake,
  // whichever comes first.
  ByteReader block;
  if (!body.read_reader(std::min<std::size_t>(declared, body.remaining()), block)) return std::nullopt;
  return block;
}

// The first host_name of a server_name extension's data (RFC 6066, 3).
std::optional<std::string> host_name(ByteReader data) {
  ByteReader list;
  if (!data.read_u16_prefixed(list)) return std::nullopt;
  while (!list.empty()) {
    std::uint8_t name_type = 0;
    ByteReader name;
    if (!list.read_u8(name_type) || !list.read_u16_prefixed(name)) return std::nullopt;
    if (name_type != kHostNameType) continue;
    std::string_view text;
    (void)name.read_bytes(name.remaining(), text);
    // HostName is opaque<1..2^16-1>: an empty one names nothing.
    if (text.empty() || !common::is_valid_utf8(text)) return std::nullopt;
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
  }
  return std::nullopt;
}

}  // namespace

bool tls_record_pending(std::span<const std::uint8_t> peeked) {
  if (peeked.size() >= kSniffPeekBytes) return false;
  if (!peeked.empty() && peeked[0] != kHandshakeRecord) return false;
  if (peeked.size() >= 2 && peeked[1] != kRecordMajorVersion) return false;
  ByteReader r(peeked);
  std::uint16_t body_len = 0;
  if (!r.skip(3) || !r.read_u16(body_len)) return true;
  return r.remaining() < body_len;
}

std::optional<std::string> extract_tls_server_name(std::span<const std::uint8_t> peeked) {
  ByteReader r(peeked);
  std::uint8_t type = 0;
  std::uint16_t body_len = 0;
  if (r.remaining() < kRecordHeaderBytes || !r.read_u8(type) || type != kHandshakeRecord || !r.skip(2) ||
      !r.read_u16(body_len) || body_len == 0)
    return std::nullopt;
  ByteReader record;
  if (!r.read_reader(body_len, record)) return std::nullopt;

  std::optional<ByteReader> block = extension_block(record);
  if (!block) return std::nullopt;
  while (!block->empty()) {
    std::uint16_t ext_type = 0;
    ByteReader data;
    if (!block->read_u16(ext_type) || !block->read_u16_prefixed(data)) return std::nullopt;
    if (ext_type == kServerNameExtension) return host_name(data);
  }
  return std::nullopt;
}

}  // namespace vesk::listener
