// handle_query: the full handling of one DNS query received over UDP. A and
// AAAA are answered from hosts, the fake-IP pool, the cache or a resolution;
// every other type is forwarded whole to the resolver's upstream lists and
// the response relayed after a few edits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "dns/message.hpp"
#include "dns/resolver.hpp"
#include "dns/server_wire.hpp"

namespace vesk::dns {

// The largest UDP payload a response may fill (65535 less the IPv4 and UDP
// headers), and the limit of a client without OPT (RFC 1035 4.2.1).
inline constexpr std::size_t kMaxUdpPayload = 65507;
inline constexpr std::size_t kPlainUdpLimit = 512;
// The UDP payload size the forwarded query advertises.
inline constexpr std::uint16_t kForwardPayloadSize = 1232;
inline constexpr std::size_t kQueryPreviewBytes = 64;

enum class QueryErrorKind : std::uint8_t {
  TooShort,          // "DNS packet too short"
  Response,          // "response packet received on the query socket"
  NoQuestions,       // "No questions in DNS query"
  Question,          // the parse_question error's text
  ResponseForward,   // "response packet cannot be forwarded"
};

struct QueryError {
  QueryErrorKind kind;
  QuestionError question = QuestionError::Truncated;  // Question only
  std::string text() const;
  friend bool operator==(const QueryError&, const QueryError&) = default;
};

// handle_query: the response to send, or why nothing is sent. Keeps no
// state; `resolver` is the one current when the caller's task started.
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, QueryError>> handle_query(
    std::vector<std::uint8_t> packet, ResolverPtr resolver);

// forwarded_edns: the OPT record the forwarded query and the relayed
// response carry: none without the client's, else payload 1232, the
// client's DO bit, everything else zero.
std::optional<Edns> forwarded_edns(const std::optional<Edns>& client);

// edit_response turns an upstream response into the one relayed to the
// client of `query` (header, questions, SIG/TSIG, HTTPS/SVCB hints) before
// the response tail.
void edit_response(Message& response, const Message& query, const Resolver& resolver);

// response_tail: the OPT record of forwarded_edns (an extended code left
// without OPT becomes SERVFAIL), encoded; cut to header, question and OPT
// with TC set when larger than the client's UDP limit; the hand-built
// SERVFAIL for `packet` when it cannot be encoded.
std::vector<std::uint8_t> response_tail(Message response, const Message& query,
                                        std::span<const std::uint8_t> packet, std::size_t question_len);

// client_udp_limit: the client's OPT payload size within [512, 65507], or
// 512 without OPT.
std::size_t client_udp_limit(const Message& query) noexcept;

}  // namespace vesk::dns
