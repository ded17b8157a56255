/*
 * Pulls TLS records off a stream, header first and then body, and assembles one plaintext
 * handshake message from them. The two public record readers share read_record_with and differ
 * just in the text for an oversized body. tls13_read_handshake_message loops over
 * tls13_read_record, drops ChangeCipherSpec records after counting them, and joins handshake
 * bodies until the length in the message header is met. The counter belongs to the caller, so its
 * bound can span several calls.
 */
#include "transport/tls13_plaintext_reader.hpp"

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>

#include "common/stream/stream_io.hpp"
#include "transport/tls13_record.hpp"

namespace vesk::transport {
namespace {

using common::TransportError;
namespace asio = boost::asio;

constexpr std::size_t kTls13PlaintextReaderHandshakeHeaderLen = 4;
// The ServerHello of a typical server fits one small record.
constexpr std::size_t kInitialBuffer = 1024;

// Needs at least four bytes in `buf`, which the caller checks first. Bytes 1 to 3 are a big-endian
// length without the header: 02 00 00 5A gives 4 + 90 = 94.
std::size_t message_len(const std::vector<std::uint8_t>& buf) {
  return kTls13PlaintextReaderHandshakeHeaderLen + ((std::size_t{buf[1]} << 16) | (std::size_t{buf[2]} << 8) | buf[3]);
}

}  // namespace

std::expected<void, TransportError> tls13_count_ccs(unsigned& ccs_count) {
  // The increment comes before the comparison, so the 32nd record passes and the 33rd fails.
  if (++ccs_count > kTls13MaxCcsRecords)
    return std::unexpected(TransportError::tls("restls: too many CCS records in server flight"));
  return {};
}

namespace {

using TooLarge = std::string (*)(std::size_t len);

asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, TransportError>> read_record_with(
    common::ProxyStream& stream, TooLarge too_large) {
  std::vector<std::uint8_t> record(kTls13RecordHeaderLen);
  std::size_t got = 0;
  // A read may deliver fewer bytes than asked for, so `got` tracks how much of the header is
  // filled.
  while (got < kTls13RecordHeaderLen) {
    const std::size_t n = co_await stream.read(asio::buffer(record.data() + got, kTls13RecordHeaderLen - got));
    // End of stream inside the header is the end of the conversation, not a
    // cut record.
    if (n == 0) co_return std::nullopt;
    got += n;
  }
  // Big-endian body length: 01 2C gives 300. It is checked before the buffer grows to hold the
  // body.
  const std::size_t len = (std::size_t{record[3]} << 8) | record[4];
  if (len > kTls13MaxHandshakeRecord)
    co_return std::unexpected(TransportError::tls(too_large(len)));
  record.resize(kTls13RecordHeaderLen + len);
  co_await common::read_exact(stream, asio::buffer(record.data() + kTls13RecordHeaderLen, len));
  co_return std::move(record);
}

}  // namespace

asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, TransportError>> tls13_read_record(
    common::ProxyStream& stream) {
  // The captureless lambda becomes a plain function pointer, copied into the coroutine frame.
  // `stream` is held by reference and must outlive the awaitable.
  return read_record_with(stream, [](std::size_t len) { return fmt::format("tls13: record too large {}", len); });
}

asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, TransportError>> reality_read_record(
    common::ProxyStream& stream) {
  return read_record_with(stream, [](std::size_t len) { return fmt::format("TLS record too large: {}", len); });
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, TransportError>> tls13_read_handshake_message(
    common::ProxyStream& stream, std::uint8_t expected_type, unsigned& ccs_count) {
  std::vector<std::uint8_t> buf;
  buf.reserve(kInitialBuffer);
  for (;;) {
    auto record = co_await tls13_read_record(stream);
    if (!record) co_return std::unexpected(std::move(record.error()));
    if (!*record) co_return std::unexpected(TransportError::tls("tls13: EOF reading ServerHello"));
    const auto& bytes = **record;
    const std::uint8_t type = bytes[0];
    if (type == kTlsChangeCipherSpec) {
      if (auto counted = tls13_count_ccs(ccs_count); !counted) co_return std::unexpected(counted.error());
      continue;
    }
    if (type != kTlsHandshake)
      co_return std::unexpected(TransportError::tls(fmt::format("tls13: expected handshake record, got {}", type)));
    // A record holds at least its five header bytes, so the subtraction cannot wrap. The bound is
    // tested before the append.
    if (buf.size() + bytes.size() - kTls13RecordHeaderLen > kTls13MaxPlaintextHandshake)
      co_return std::unexpected(TransportError::tls("tls13: oversized plaintext handshake"));
    buf.insert(buf.end(), bytes.begin() + kTls13RecordHeaderLen, bytes.end());
    // Even the four-byte message header may be split across records, so message_len has to wait.
    if (buf.size() < kTls13PlaintextReaderHandshakeHeaderLen) continue;
    // The keys change right after the ServerHello (RFC 8446 5.1: handshake
    // messages must not span a key change), so nothing may follow it.
    if (buf[0] != expected_type || buf.size() > message_len(buf))
      co_return std::unexpected(TransportError::tls("tls13: unexpected plaintext handshake"));
    // A shorter buffer means the message continues in the next record, and the loop reads on.
    if (buf.size() == message_len(buf)) co_return std::move(buf);
  }
}

}  // namespace vesk::transport
