/*
 * Reads a client's first bytes, looks for a host name in them and writes it into the connection's
 * Metadata. sniff_connection applies the settings, lets read_name fill a SniffBuffer under a time
 * limit, then rebuilds the stream so that the bytes taken from it are read again. Names found
 * there and by sniff_http_request_host both pass through apply_sniffed_host, which makes the last
 * checks.
 */
#include "listener/sniffer.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>

#include "common/async/timeout.hpp"
#include "common/io_error.hpp"
#include "common/ip_addr.hpp"
#include "common/log.hpp"
#include "common/log/escape.hpp"
#include "common/stream/prefixed_stream.hpp"
#include "listener/sniff_http.hpp"
#include "listener/tls_sni.hpp"

#include "common/asio_frame_warning.hpp"

namespace vesk::listener {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "vesk_listener::sniffer";

// SniffBuffer: the caller's bytes, then the ones read here, in one buffer
// that outlives a read cut short by the time-out.
struct SniffBuffer {
  std::array<std::uint8_t, kSniffPeekBytes> bytes;
  std::size_t kept = 0;
  std::size_t read = 0;

  std::span<const std::uint8_t> seen() const { return {bytes.data(), kept + read}; }
  // Leaves out the kept bytes, which the caller forwards itself; putting them back too would send
  // them twice.
  std::span<const std::uint8_t> read_here() const { return {bytes.data() + kept, read}; }
};

// read_name reads until the bytes decide, then analyses them once. Nothing
// on a read error or end of stream. Every byte read stays in `buf`.
asio::awaitable<std::optional<std::string>> read_name(SniffProtocol protocol, common::ProxyStream& stream,
                                                      SniffBuffer& buf) {
  const auto decided = [protocol](std::span<const std::uint8_t> bytes) {
    // HTTP is decided by whatever bytes are there, TLS only once its record is no longer pending.
    return protocol == SniffProtocol::Http || !tls_record_pending(bytes);
  };
  const auto analyse = [protocol](std::span<const std::uint8_t> bytes) {
    return protocol == SniffProtocol::Http ? sniff_http_host(bytes) : extract_tls_server_name(bytes);
  };
  // With HTTP bytes already in hand this answers without a read, so it does not wait for a client
  // that has nothing more to send.
  if (buf.kept > 0 && decided(buf.seen())) co_return analyse(buf.seen());

  // A read waits for new bytes, so a record arriving in pieces needs no
  // retry delay between the reads.
  while (buf.kept + buf.read < buf.bytes.size()) {
    std::size_t n = 0;
    try {
      auto read = stream.read(asio::buffer(buf.bytes.data() + buf.kept + buf.read,
                                           buf.bytes.size() - buf.kept - buf.read));
      n = co_await std::move(read);
    } catch (const common::IoError&) {
      co_return std::nullopt;
    }
    // End of stream yields no name, even when part of a TLS record has arrived.
    if (n == 0) co_return std::nullopt;
    buf.read += n;
    if (decided(buf.seen())) break;
  }
  co_return analyse(buf.seen());
}

}  // namespace

asio::awaitable<void> sniff_connection(const SnifferMatcher& matcher, common::BoxedStream& stream,
                                       common::Metadata& metadata, std::span<const std::uint8_t> already_read) {
  const common::SnifferConfig& settings = matcher.settings;
  if (!settings.enable) co_return;
  const std::string_view host = metadata.host.view();
  if (settings.parse_pure_ip && !host.empty() && !common::parse_ip_host(host) && !is_forced_domain(matcher, host))
    co_return;
  const std::optional<SniffProtocol> protocol = protocol_for_port(matcher, metadata.destinationPort);
  if (!protocol) co_return;

  SniffBuffer buf;
  // If the caller has already read 200 bytes, 7992 of the 8192 are left for reading here.
  buf.kept = std::min(already_read.size(), buf.bytes.size());
  std::copy_n(already_read.begin(), buf.kept, buf.bytes.begin());
  auto read = read_name(*protocol, *stream, buf);
  auto timed = common::with_timeout(settings.timeout, std::move(read));
  const auto name = co_await std::move(timed);
  // The timed read has ended by now and buf outlives it, so bytes that arrived before a time-out
  // are still put back. This is needed even without a name, since the next reader must see them.
  stream = common::PrefixedStream::with_prefix(buf.read_here(), std::move(stream));
  // The outer test fails on a time-out, the inner one when no name was found.
  if (name && *name) apply_sniffed_host(matcher, **name, metadata);
}

void apply_sniffed_host(const SnifferMatcher& matcher, std::string_view name, common::Metadata& metadata) {
  // enable is tested again because sniff_http_request_host gets here without going through
  // sniff_connection.
  if (!matcher.settings.enable || is_skipped_domain(matcher, name)) return;
  VESK_DEBUG(kTarget, "sniffer: {} → {}", common::log::escape_for_log(fmt_sniff_metadata(metadata)),
             common::log::escape_for_log(name));
  metadata.sniffHost = name;
  if (matcher.settings.override_destination) metadata.host = name;
}

void sniff_http_request_host(const SnifferMatcher& matcher, std::span<const std::uint8_t> head,
                             common::Metadata& metadata) {
  if (auto host = sniff_http_host(head)) apply_sniffed_host(matcher, *host, metadata);
}

}  // namespace vesk::listener
