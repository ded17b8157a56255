/*
 * Decodes the header and question of a DNS query and writes short replies by hand. parse_question
 * yields the name, the type and a byte length; the caller passes that length back to
 * question_class and to the builders, which then copy the question straight from the query. The
 * builders all go through respond, which derives the header from the query and lets a callback
 * write the rest. Nothing is kept between calls.
 */
#include "dns/server_wire.hpp"

#include <limits>

#include "common/bytes/byte_reader.hpp"
#include "common/bytes/byte_writer.hpp"
#include "common/utf8.hpp"
#include "dns/message.hpp"

namespace vesk::dns {
namespace {

using common::ByteReader;
using common::ByteWriter;

constexpr std::uint8_t kMaxPlainLabel = 63;
constexpr std::uint16_t kOptEchoPayload = 512;
constexpr std::uint16_t kQuestionPointer = 0xC00C;
// Header bytes 2-3: opcode and RD survive from the query, CD too; AA, TC,
// Z and AD never do.
constexpr std::uint8_t kQr = 0x80;
constexpr std::uint8_t kKeepFirst = 0x79;
constexpr std::uint8_t kRa = 0x80;
constexpr std::uint8_t kKeepCd = 0x10;
constexpr std::size_t kArcountOffset = 10;

struct QueryHead {
  std::uint16_t id = 0;
  std::uint8_t flags_hi = 0;
  std::uint8_t flags_lo = 0;
  bool echo_opt = false;
};

// Read results are ignored, so a short query does not fail here; callers are expected to pass a
// full header.
QueryHead read_head(std::span<const std::uint8_t> query) {
  QueryHead h;
  ByteReader r(query);
  (void)r.read_u16(h.id);
  (void)r.read_u8(h.flags_hi);
  (void)r.read_u8(h.flags_lo);
  std::uint16_t arcount = 0;
  // The offset is clamped because subspan past the end is undefined; a query under 10 bytes gives
  // an empty reader and so no echo.
  ByteReader ar(query.subspan(std::min(kArcountOffset, query.size())));
  h.echo_opt = ar.read_u16(arcount) && arcount != 0;
  return h;
}

// respond writes the header; `body` appends the question and answer.
template <class Body>
std::vector<std::uint8_t> respond(std::span<const std::uint8_t> query, Rcode rcode, std::uint16_t qdcount,
                                  std::uint16_t ancount, std::size_t body_len, Body&& body) {
  const QueryHead h = read_head(query);
  // The size counts the OPT echo even when none follows.
  ByteWriter w(kDnsHeaderLen + body_len + kOptEchoLen);
  w.put_u16(h.id);
  // A query byte of 0x01 (RD alone) becomes 0x81, and 0x05 (AA and RD) becomes 0x81 too, since the
  // mask clears AA.
  w.put_u8(static_cast<std::uint8_t>(kQr | (h.flags_hi & kKeepFirst)));
  w.put_u8(static_cast<std::uint8_t>(kRa | (h.flags_lo & kKeepCd) | static_cast<std::uint8_t>(rcode)));
  w.put_u16(qdcount);
  w.put_u16(ancount);
  w.put_u16(0);
  w.put_u16(h.echo_opt ? 1 : 0);
  // The callback must write exactly the records that qdcount and ancount announced, as the header
  // is already written.
  body(w);
  if (h.echo_opt) {
    // Root name 1, type 2, payload 2, TTL field 4 and data length 2 make the 11 bytes of
    // kOptEchoLen; change them together.
    w.put_u8(0);
    w.put_u16(static_cast<std::uint16_t>(RecordType::OPT));
    w.put_u16(kOptEchoPayload);
    w.put_u32(0);
    w.put_u16(0);
  }
  auto out = w.finish();  // nothing here can overflow a prefix
  return out ? std::move(*out) : std::vector<std::uint8_t>{};
}

// The length is clamped to what follows the header: a 30-byte query with question_len 40 gives 18
// bytes. The result is a view into the query, which must outlive it.
std::span<const std::uint8_t> question_bytes(std::span<const std::uint8_t> query, std::size_t question_len) {
  if (query.size() < kDnsHeaderLen) return {};
  return query.subspan(kDnsHeaderLen, std::min(question_len, query.size() - kDnsHeaderLen));
}

std::vector<std::uint8_t> with_question(std::span<const std::uint8_t> query, std::size_t question_len,
                                        Rcode rcode) {
  const auto q = question_bytes(query, question_len);
  return respond(query, rcode, 1, 0, q.size(), [&](ByteWriter& w) { w.put_bytes(q); });
}

bool is_ascii(std::span<const std::uint8_t> bytes) {
  return common::is_ascii(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

std::optional<PacketHead> read_packet_head(std::span<const std::uint8_t> packet) noexcept {
  PacketHead h;
  ByteReader r(packet);
  if (!r.read_u16(h.id) || !r.read_u16(h.flags) || !r.read_u16(h.qdcount) || !r.read_u16(h.ancount) ||
      !r.read_u16(h.nscount) || !r.read_u16(h.arcount))
    return std::nullopt;
  return h;
}

std::string_view question_error_text(QuestionError e) noexcept {
  switch (e) {
    case QuestionError::Pointer: return "DNS question label uses pointer/extended encoding";
    case QuestionError::LabelTruncated: return "DNS label truncated";
    case QuestionError::Truncated: return "DNS question truncated";
    case QuestionError::TypeClassTruncated: return "DNS question type/class truncated";
  }
  return "DNS question truncated";
}

std::expected<ParsedQuestion, QuestionError> parse_question(std::span<const std::uint8_t> bytes) {
  ParsedQuestion q;
  ByteReader r(bytes);
  bool first = true;
  for (;;) {
    std::uint8_t len = 0;
    if (!r.read_u8(len)) return std::unexpected(QuestionError::Truncated);
    if (len == 0) break;
    // Plain labels have the top two bits clear, so 63 is the largest length; a pointer starts at
    // 0xC0.
    if (len > kMaxPlainLabel) return std::unexpected(QuestionError::Pointer);
    std::span<const std::uint8_t> label;
    if (!r.read_bytes(len, label)) return std::unexpected(QuestionError::LabelTruncated);
    if (!first) q.name.push_back('.');
    first = false;
    const std::string_view text(reinterpret_cast<const char*>(label.data()), label.size());
    if (is_ascii(label))
      q.name.append(text);
    else
      q.name.append(common::utf8_lossy(text));
  }
  // Measured on the wire, not on q.name, whose size can differ once invalid UTF-8 has been
  // replaced.
  const std::size_t name_len = bytes.size() - r.remaining();
  std::uint16_t qtype = 0, qclass = 0;
  // The class is read only to prove it is present; question_class fetches its value later.
  if (!r.read_u16(qtype) || !r.read_u16(qclass)) return std::unexpected(QuestionError::TypeClassTruncated);
  q.qtype = qtype;
  q.length = name_len + 4;
  return q;
}

std::uint16_t question_class(std::span<const std::uint8_t> packet, std::size_t question_len) noexcept {
  // Lengths under 2 would make the offset below fall inside the header. 0 stands for a question
  // that does not fit.
  if (question_len < 2 || packet.size() < kDnsHeaderLen + question_len) return 0;
  ByteReader r(packet.subspan(kDnsHeaderLen + question_len - 2));
  std::uint16_t c = 0;
  (void)r.read_u16(c);
  return c;
}

// Carries no question, so it can be built before the question has been parsed.
std::vector<std::uint8_t> build_notimp(std::span<const std::uint8_t> query) {
  return respond(query, Rcode::NotImp, 0, 0, 0, [](ByteWriter&) {});
}

std::vector<std::uint8_t> build_formerr(std::span<const std::uint8_t> query) {
  return respond(query, Rcode::FormErr, 0, 0, 0, [](ByteWriter&) {});
}

std::vector<std::uint8_t> build_nxdomain(std::span<const std::uint8_t> query, std::size_t question_len) {
  return with_question(query, question_len, Rcode::NXDomain);
}

// NoError with zero answers says the name has no record of this type, whereas NXDomain denies the
// name altogether.
std::vector<std::uint8_t> build_nodata(std::span<const std::uint8_t> query, std::size_t question_len) {
  return with_question(query, question_len, Rcode::NoError);
}

std::vector<std::uint8_t> build_servfail(std::span<const std::uint8_t> query, std::size_t question_len) {
  return with_question(query, question_len, Rcode::ServFail);
}

std::vector<std::uint8_t> build_answer(std::span<const std::uint8_t> query, std::size_t question_len,
                                       const common::IpAddr& address, std::uint32_t ttl) {
  const auto q = question_bytes(query, question_len);
  std::uint16_t qtype = 0;
  // Type and class are the last four bytes of the question, so the type is found without walking
  // the name again.
  if (q.size() >= 4) {
    ByteReader r(q.subspan(q.size() - 4));
    (void)r.read_u16(qtype);
  }
  const auto data = address.bytes();
  // The 12 bytes are the pointer 2, type 2, class 2, TTL 4 and data length 2. The type comes from
  // the question and not from the address, so the caller must pass an address of the matching
  // family.
  return respond(query, Rcode::NoError, 1, 1, q.size() + 12 + data.size(), [&](ByteWriter& w) {
    w.put_bytes(q);
    w.put_u16(kQuestionPointer);
    w.put_u16(qtype);
    w.put_u16(static_cast<std::uint16_t>(RecordClass::IN));
    w.put_u32(ttl);
    w.put_u16(static_cast<std::uint16_t>(data.size()));
    w.put_bytes(data);
  });
}

std::uint32_t answer_ttl_seconds(std::chrono::nanoseconds ttl) noexcept {
  // The cast truncates: 1.9 s gives 1, and 0.4 s gives 0, which the next line raises to 1 along
  // with negative values. Nanoseconds in 64 bits reach about 292 years, so the upper cap can
  // apply.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  if (secs <= 0) return 1;
  if (secs > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(secs);
}

}  // namespace vesk::dns
