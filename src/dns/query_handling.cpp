/*
 * Takes one raw DNS query and produces the reply bytes, or a QueryError when there is no reply to
 * give. handle_query checks the header and the question, answers A and AAAA locally or through the
 * resolver, and passes other types to forward. That path decodes the whole message, sends a
 * reduced copy to the upstream lists in order, and adapts the response to the client with
 * edit_response. response_tail then encodes it within the size the client accepts. The original
 * packet is kept throughout, because the error replies are built from it.
 */
#include "dns/query_handling.hpp"

#include <algorithm>
#include <utility>

#include "common/log.hpp"
#include "common/log/escape.hpp"
#include "common/outbound/dial_context.hpp"
#include "dns/client_error.hpp"
#include "dns/local_answer.hpp"
#include "dns/resolver_answers.hpp"

#include "common/asio_frame_warning.hpp"

namespace vesk::dns {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using Handled = std::expected<Bytes, QueryError>;

constexpr std::string_view kQueryHandlingTarget = "vesk_dns::server";
constexpr std::uint16_t kSvcKeyIpv4Hint = 4;
constexpr std::uint16_t kSvcKeyIpv6Hint = 6;
constexpr RecordType kTypeSig = static_cast<RecordType>(24);
constexpr RecordType kTypeTsig = static_cast<RecordType>(250);
// The smallest record: root name plus its 10 fixed bytes.
constexpr std::size_t kQueryHandlingMinRecordLen = 11;
// The header has four bits for the response code; higher codes need the OPT record for their upper
// bits.
constexpr std::uint16_t kMaxPlainRcode = 15;

// fake_ip_applies: an HTTPS/SVCB owner that A/AAAA would answer with fake
// addresses, so real address hints would contradict them.
bool fake_ip_applies(const Resolver& r, std::string_view name) {
  if (r.enhanced_mode() != kEnhancedModeFakeIp) return false;
  // Without an address pool there are no fake addresses to hand out, whatever the mode says.
  if (!r.ipv4_pool() && !r.ipv6_pool()) return false;
  if (r.use_hosts() && r.hosts() && r.hosts()->search(name) != nullptr) return false;
  return !skips_fake_ip(r, name);
}

// IPv6 hints go when the owner gets fake addresses or the resolver has IPv6 off; IPv4 hints go
// just in the fake case. With real addresses and IPv6 on, the record is skipped before parsing, so
// its bytes stay as received.
void strip_hints(std::vector<Record>& section, const Resolver& r) {
  for (Record& rec : section) {
    if (rec.rtype != RecordType::HTTPS && rec.rtype != RecordType::SVCB) continue;
    const bool fake = fake_ip_applies(r, rec.name.to_string());
    if (!fake && r.ipv6()) continue;
    auto data = parse_svcb(rec.rdata);
    if (!data) continue;  // relayed as received
    std::erase_if(data->params, [&](const SvcParam& p) {
      return p.key == kSvcKeyIpv6Hint || (fake && p.key == kSvcKeyIpv4Hint);
    });
    // If the edited data cannot be encoded, the record keeps its original bytes, hints included.
    if (auto encoded = encode_svcb(*data)) rec.rdata = std::move(*encoded);
  }
}

// Built field by field rather than copied, so the client's own records, its AD flag and its EDNS
// options do not travel upstream.
Message forwarded_query(const Message& client) {
  Message q;
  q.header.id = client.header.id;
  q.header.opcode = client.header.opcode;
  q.header.rd = client.header.rd;
  q.header.cd = client.header.cd;
  q.questions = client.questions;
  q.edns = forwarded_edns(client.edns);
  return q;
}

// servfail_message: what the client gets when no upstream responded.
Message servfail_message(const Message& client) {
  Message m;
  m.header.id = client.header.id;
  m.header.qr = true;
  m.header.opcode = client.header.opcode;
  m.header.rd = client.header.rd;
  m.header.cd = client.header.cd;
  m.header.ra = true;
  m.questions = client.questions;
  m.set_rcode(Rcode::ServFail);
  return m;
}

// A failed exchange and one without a message both become nullopt, which choose_and_forward takes
// as the signal to try the next list.
std::optional<Message> response_of(ForwardResult r) {
  if (r && *r) return std::move(**r);
  return std::nullopt;
}

// choose_and_forward: the upstream lists in the resolver's lookup order.
asio::awaitable<std::optional<Message>> choose_and_forward(ResolverPtr r, Message query, std::string name,
                                                           common::DialContext& ctx) {
  // A name matched by the fallback filter goes to the fallback servers alone: the policy and the
  // main upstreams are not tried, even if no response comes.
  if (const FallbackFilter* f = r->fallback_filter(); f && matches_fallback_domain(*f, name)) {
    auto op = forward_to_fallback(r, std::move(query), ctx);
    co_return response_of(co_await std::move(op));
  }
  // The same policy match as address lookups, so split-horizon answers do
  // not differ by query type.
  if (const NameserverPolicy* p = r->nameserver_policy())
    if (const UpstreamList* list = nameserver_policy_match(*p, name)) {
      // query is passed without a move because later lists may still need it. A policy list that
      // gives no response does not end the search; the main upstreams come next.
      auto op = forward_message(*list, query, ctx);
      if (auto got = response_of(co_await std::move(op))) co_return got;
    }
  {
    auto op = forward_message(r->main_upstreams(), query, ctx);
    if (auto got = response_of(co_await std::move(op))) co_return got;
  }
  auto op = forward_to_fallback(r, std::move(query), ctx);
  co_return response_of(co_await std::move(op));
}

asio::awaitable<Handled> forward(Bytes packet, ParsedQuestion q, PacketHead head, ResolverPtr r) {
  VESK_DEBUG(kQueryHandlingTarget, "DNS forward (generic): {} type={}", common::log::escape_for_log(q.name),
             record_type_name(static_cast<RecordType>(q.qtype)));
  const std::size_t after_question = packet.size() - kDnsHeaderLen - q.length;
  // These counts are claims by the sender. A record takes at least 11 bytes, so a packet that
  // announces 3 records must have 33 bytes after the question; with fewer it is answered as
  // malformed before the decoder runs.
  const std::size_t records = std::size_t{head.ancount} + head.nscount + head.arcount;
  if (after_question < kQueryHandlingMinRecordLen * records) co_return build_formerr(packet);

  auto decoded = decode_message(packet);
  if (!decoded) co_return build_formerr(packet);
  Message& client = *decoded;
  if (client.header.qr) co_return std::unexpected(QueryError{QueryErrorKind::ResponseForward});
  if (client.questions.empty()) co_return build_formerr(packet);

  if (client.edns && client.edns->version != 0) {
    // Reuses the echoed header fields and question of the SERVFAIL reply, then replaces the code.
    // The OPT record is set first because BADVERS is 16 and does not fit in the header's four
    // bits.
    Message badvers = servfail_message(client);
    badvers.edns = Edns{};
    badvers.set_rcode(Rcode::BADVERS);
    co_return response_tail(std::move(badvers), client, packet, q.length);
  }

  // Passed by reference down the forwarding calls, so it must live until the operation awaited
  // below has finished.
  common::DialContext ctx;
  auto op = choose_and_forward(r, forwarded_query(client), q.name, ctx);
  std::optional<Message> response = co_await std::move(op);
  if (!response) co_return response_tail(servfail_message(client), client, packet, q.length);
  edit_response(*response, client, *r);
  co_return response_tail(std::move(*response), client, packet, q.length);
}

}  // namespace

std::string QueryError::text() const {
  switch (kind) {
    case QueryErrorKind::TooShort: return "DNS packet too short";
    case QueryErrorKind::Response: return "response packet received on the query socket";
    case QueryErrorKind::NoQuestions: return "No questions in DNS query";
    case QueryErrorKind::Question: return std::string(question_error_text(question));
    case QueryErrorKind::ResponseForward: return "response packet cannot be forwarded";
  }
  return "DNS query rejected";
}

// Serves both directions, the query sent upstream and the reply to the client. The DO bit is all
// that is carried over; the payload size is this server's own, and a client without EDNS gets none
// back.
std::optional<Edns> forwarded_edns(const std::optional<Edns>& client) {
  if (!client) return std::nullopt;
  Edns e;
  e.udp_payload_size = kForwardPayloadSize;
  e.dnssec_ok = client->dnssec_ok;
  return e;
}

void edit_response(Message& response, const Message& query, const Resolver& resolver) {
  Header& h = response.header;
  // AD survives if the upstream set it and the client showed interest through its own AD flag or
  // the DO bit; it is never added here.
  const bool wants_ad = query.header.ad || (query.edns && query.edns->dnssec_ok);
  h.id = query.header.id;
  h.opcode = query.header.opcode;
  h.qr = true;
  h.rd = query.header.rd;
  h.cd = query.header.cd;
  h.ra = true;
  h.z = false;
  h.ad = wants_ad && h.ad;
  // Restores the question as the client sent it, whatever the upstream put there.
  response.questions = query.questions;
  // These signatures belong to the exchange with the upstream and would not match the message once
  // its header and records are edited.
  std::erase_if(response.additionals,
                [](const Record& rec) { return rec.rtype == kTypeSig || rec.rtype == kTypeTsig; });
  for (auto* section : {&response.answers, &response.authorities, &response.additionals})
    strip_hints(*section, resolver);
}

std::size_t client_udp_limit(const Message& query) noexcept {
  if (!query.edns) return kPlainUdpLimit;
  // A client that advertises less than kPlainUdpLimit, even 0, still gets that limit, and larger
  // claims are capped at kMaxUdpPayload.
  return std::clamp<std::size_t>(query.edns->udp_payload_size, kPlainUdpLimit, kMaxUdpPayload);
}

std::vector<std::uint8_t> response_tail(Message response, const Message& query, std::span<const std::uint8_t> packet,
                                        std::size_t question_len) {
  // Read before the OPT record is replaced, since the upper bits of an extended code belong to it,
  // and set again afterwards.
  Rcode rcode = response.rcode();
  response.edns = forwarded_edns(query.edns);
  // Without an OPT record the client would see just the low four bits: code 16 would arrive as 0,
  // which means success.
  if (!response.edns && static_cast<std::uint16_t>(rcode) > kMaxPlainRcode) rcode = Rcode::ServFail;
  response.set_rcode(rcode);
  auto encoded = encode_message(response);
  // The fallback reply is made from the request bytes, so it does not depend on the message that
  // failed to encode.
  if (!encoded) return build_servfail(packet, question_len);
  if (encoded->size() <= client_udp_limit(query)) return std::move(*encoded);
  // Too large for the client: header, question and OPT with TC, so that it
  // retries over a transport this server does not offer or takes what fits.
  response.answers.clear();
  response.authorities.clear();
  response.additionals.clear();
  response.header.tc = true;
  encoded = encode_message(response);
  if (!encoded) return build_servfail(packet, question_len);
  return std::move(*encoded);
}

asio::awaitable<Handled> handle_query(Bytes packet, ResolverPtr resolver) {
  const auto head = read_packet_head(packet);
  if (!head) co_return std::unexpected(QueryError{QueryErrorKind::TooShort});
  if (head->is_response()) co_return std::unexpected(QueryError{QueryErrorKind::Response});
  // Tested before the question count, because other opcodes may use the sections differently.
  if (head->has_opcode()) co_return build_notimp(packet);
  // No question at all is an error without a reply, while two or more get a FORMERR reply.
  if (head->qdcount == 0) co_return std::unexpected(QueryError{QueryErrorKind::NoQuestions});
  if (head->qdcount != 1) co_return build_formerr(packet);

  const std::span<const std::uint8_t> body = std::span(packet).subspan(kDnsHeaderLen);
  auto q = parse_question(body);
  if (!q) {
    VESK_DEBUG(kQueryHandlingTarget, "DNS query parse_question failed: {} | bytes: {}", question_error_text(q.error()),
               hex_preview(body, kQueryPreviewBytes));
    co_return std::unexpected(QueryError{QueryErrorKind::Question, q.error()});
  }
  VESK_DEBUG(kQueryHandlingTarget, "DNS query: id={:#06x} flags={:#06x} arcount={} domain={} qtype={}", head->id, head->flags,
             head->arcount, common::log::escape_for_log(q->name), q->qtype);
  // The class can be located just after parse_question has given the length of the question.
  if (question_class(packet, q->length) != kQclassIn) co_return build_notimp(packet);

  if (q->qtype != kQtypeA && q->qtype != kQtypeAaaa) {
    // packet and the question are moved into the coroutine, so this branch has to return without
    // touching them again; body, a view of packet, is not used past this point either.
    auto op = forward(std::move(packet), std::move(*q), *head, std::move(resolver));
    co_return co_await std::move(op);
  }
  AddressReply local = answer_address_query(packet, *q, *resolver);
  // The local step yields either finished reply bytes or, as a string, the name still to be
  // resolved, which is taken out below.
  if (auto* reply = std::get_if<Bytes>(&local)) co_return std::move(*reply);

  common::DialContext ctx;
  const RecordType kind = static_cast<RecordType>(q->qtype);
  auto op = resolve_for_server(resolver, ctx, std::move(std::get<std::string>(local)), kind);
  ServerAnswer answer = co_await std::move(op);
  // packet was not moved on this path because the reply is built from it and the question length.
  co_return reply_for(packet, q->length, answer);
}

}  // namespace vesk::dns
