// The TLS half of the inbound sniffer, without I/O: whether the bytes peeked
// so far hold a whole first TLS record, and the server name (SNI) of the
// ClientHello in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vesk::listener {

// The sniffer peeks at most this many bytes; a full buffer is analysed as is.
inline constexpr std::size_t kSniffPeekBytes = 8192;

// tls_record_pending is true while `peeked` starts like a TLS handshake
// record (0x16, then 0x03 when there is a second byte) whose 5-byte header
// or declared body has not fully arrived, and the peek buffer is not full.
// False means: analyse now (also for bytes that are no TLS at all).
bool tls_record_pending(std::span<const std::uint8_t> peeked);

// extract_tls_server_name reads the first TLS record of `peeked` as a
// ClientHello and returns its first host_name entry of the server_name
// extension, ASCII-lower-cased. Every length is checked against the block
// that encloses it; any that runs past it, a record that is not a complete
// handshake record, a handshake that is not a ClientHello, a name that is
// empty or not UTF-8: nothing.
std::optional<std::string> extract_tls_server_name(std::span<const std::uint8_t> peeked);

}  // namespace vesk::listener
