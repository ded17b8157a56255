// One DNS query to one upstream: the query message, the local answer of an
// Rcode upstream, UDP with its fall-back to TCP, TCP over the client's
// connection cache, DNS over TLS, and UDP/TCP upstreams reached through a
// proxy outbound; DNS over HTTPS lives in doh.hpp. Every response is
// validated against the query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/outbound/dial_context.hpp"
#include "dns/client_error.hpp"
#include "dns/message.hpp"
#include "dns/upstream_client.hpp"

namespace vesk::dns {

struct Query {
  Name name;
  RecordType qtype = RecordType::A;
  RecordClass qclass = RecordClass::IN;
};

// kUdpReceiveBuffer: the largest UDP response read.
inline constexpr std::size_t kUdpReceiveBuffer = 4096;
// A reused TCP connection gets half the client's time-out, at most this.
inline constexpr std::chrono::milliseconds kMaxReuseDeadline{250};

// query_message: a query with a fresh random ID, opcode Query, RD set and the
// one question.
Message query_message(const Query& query);

// exchange sends `query` to `client` and returns the validated response. No
// time-out of its own beyond the reuse deadline of a cached connection: the
// caller bounds it. `ctx` travels into a proxy outbound's dial, so that its
// own name resolution knows it runs inside the resolver. Cancellation throws
// boost::system::system_error (operation_aborted) and closes what the
// exchange holds; a cached connection taken out is then not returned.
boost::asio::awaitable<std::expected<Message, DnsClientError>> exchange(UpstreamClientPtr client, Query query,
                                                                       common::DialContext& ctx);

// exchange_message: exchange with a query message built by the caller (its
// ID, flags, question and OPT record go out as they are).
boost::asio::awaitable<std::expected<Message, DnsClientError>> exchange_message(UpstreamClientPtr client,
                                                                               Message query,
                                                                               common::DialContext& ctx);

// validate_response decodes `bytes` and checks, in order, ID, QR, opcode,
// one question, its name (case-insensitive), type and class against
// `query`. The response code is not looked at.
std::expected<Message, DnsClientError> validate_response(std::span<const std::uint8_t> bytes, const Message& query);

// close_pooled_connections raises the client's connection generation and,
// when the cache's lock is free right now, closes its idle connections;
// returns how many were closed (0 when the lock was busy: the raised
// generation retires them on their next use). Never waits.
std::size_t close_pooled_connections(UpstreamClient& client);

}  // namespace vesk::dns
