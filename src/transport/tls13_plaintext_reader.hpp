// Reading the server's records during the hand-built TLS 1.3 handshake
// (restls, JLS): whole records under the handshake's size bound, and the
// plaintext ServerHello assembled from handshake records, with the
// ChangeCipherSpec records a middlebox-compatible server interleaves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/stream/proxy_stream.hpp"
#include "common/stream/transport_error.hpp"

namespace vesk::transport {

// The longest record body read during the handshake: 2^14 + 2048, the most
// any TLS version allows on the wire (RFC 5246 6.2.3).
inline constexpr std::size_t kTls13MaxHandshakeRecord = 18432;
// ChangeCipherSpec records tolerated over the whole handshake.
inline constexpr unsigned kTls13MaxCcsRecords = 32;
// The plaintext handshake buffer (the ServerHello and its records).
inline constexpr std::size_t kTls13MaxPlaintextHandshake = 1 << 20;
inline constexpr std::uint8_t kTls13ServerHelloType = 2;

// tls13_read_record reads one whole record (5-byte header and body) from
// `stream`; nothing when the stream ends before the header is complete.
// Error (Tls): "tls13: record too large <n>" for a body over
// kTls13MaxHandshakeRecord bytes. Stream failures are thrown as IoError; the
// stream ending inside the body is UnexpectedEof.
boost::asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, common::TransportError>>
tls13_read_record(common::ProxyStream& stream);

// reality_read_record: as tls13_read_record, for the REALITY client, whose
// oversized body is "TLS record too large: <n>".
boost::asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, common::TransportError>>
reality_read_record(common::ProxyStream& stream);

// tls13_read_handshake_message reads records until one complete plaintext
// handshake message of `expected_type` (header included) is buffered, and
// returns it. ChangeCipherSpec records are counted in `ccs_count`, shared
// with the rest of the handshake, and dropped. The message must end exactly
// at a record's end: a record carrying further handshake bytes after it is
// refused. Errors (Tls): "tls13: EOF reading ServerHello", "restls: too many
// CCS records in server flight" (more than kTls13MaxCcsRecords), "tls13:
// expected handshake record, got <type>", "tls13: oversized plaintext
// handshake" (more than kTls13MaxPlaintextHandshake bytes), "tls13:
// unexpected plaintext handshake" (another message type, or bytes past the
// message), and tls13_read_record's. Stream failures are thrown as IoError.
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, common::TransportError>>
tls13_read_handshake_message(common::ProxyStream& stream, std::uint8_t expected_type, unsigned& ccs_count);

// tls13_count_ccs counts one ChangeCipherSpec record in `ccs_count`; the
// error "restls: too many CCS records in server flight" once more than
// kTls13MaxCcsRecords were seen.
std::expected<void, common::TransportError> tls13_count_ccs(unsigned& ccs_count);

}  // namespace vesk::transport
