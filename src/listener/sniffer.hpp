// The inbound sniffer: learns the name a client really wants (TLS server
// name or HTTP Host) from its first bytes, before the connection is routed,
// and records it in the connection's Metadata. It only peeks: every byte
// stays in the socket for the relay. Sniffing never fails a connection.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/metadata.hpp"
#include "common/stream/proxy_stream.hpp"
#include "listener/sniffer_matcher.hpp"

namespace vesk::listener {

// sniff_connection reads the client's first bytes through `stream` and,
// when they carry a name, records it with apply_sniffed_host. Skipped when
// sniffing is off; under parse_pure_ip when the requested host is a domain
// name outside the force set; and when the destination port has no
// protocol. HTTP bytes are analysed after one read; a TLS record still
// arriving is read on until it is whole or the 8192-byte buffer is full.
// Waits at most the settings' timeout in all. Whatever it read, also on a
// time-out, an error or end of stream, is put back in front of `stream`
// (common::PrefixedStream::with_prefix), which it replaces. Never throws
// (cancelling the caller propagates as usual).
// `already_read`: bytes the caller has read off the stream already and
// forwards itself (an HTTP CONNECT's early bytes); they are the client's
// first bytes and the read ones follow them, within the one buffer.
boost::asio::awaitable<void> sniff_connection(const SnifferMatcher& matcher, common::BoxedStream& stream,
                                              common::Metadata& metadata,
                                              std::span<const std::uint8_t> already_read = {});

// apply_sniffed_host records `name` as the sniffed host (and, with
// override_destination, as the destination host; the destination IP stays)
// and logs "sniffer: {} → {}" at debug level (the connection as
// fmt_sniff_metadata shows it before the change, and the name; both
// escaped). Nothing happens when sniffing is off or `name` is in the skip
// set.
void apply_sniffed_host(const SnifferMatcher& matcher, std::string_view name, common::Metadata& metadata);

// sniff_http_request_host: the Host of the request head a listener has read
// itself, applied through apply_sniffed_host when there is one.
void sniff_http_request_host(const SnifferMatcher& matcher, std::span<const std::uint8_t> head,
                             common::Metadata& metadata);

}  // namespace vesk::listener
