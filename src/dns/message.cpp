/*
 * Turns DNS messages into structures and back, and reads or builds a few kinds of record data.
 * Decoding walks the bytes once with a shared reader: header, questions, then the three record
 * sections, where each name may jump back to earlier bytes on a separate cursor. Encoding writes
 * in the same order and keeps a table of name suffixes already written. Both directions consult
 * one table of data layouts, so names expanded on decode can be found and compressed again on
 * encode. The first error ends the work and no partial result is returned.
 */
#include "dns/message.hpp"

#include <array>
#include <string>
#include <unordered_map>

#include "common/ascii_case.hpp"
#include "common/bytes/byte_reader.hpp"
#include "common/bytes/byte_writer.hpp"

namespace vesk::dns {
namespace {

using common::ByteReader;
using common::ByteWriter;

constexpr std::size_t kHeaderLen = 12;
// Smallest encodings: a question is the root name and type and class; a
// record the root name and its 10 fixed bytes.
constexpr std::uint64_t kMinQuestionLen = 5;
constexpr std::uint64_t kMinRecordLen = 11;
constexpr std::size_t kMaxSectionCount = 0xFFFF;
// Compression pointers carry 14 bits of offset.
constexpr std::size_t kMaxPointerTarget = 0x3FFF;

// Record data layouts of the types whose data holds names.
enum class Field : std::uint8_t { None, Name, Fixed2, Fixed6, Fixed20 };
// Describes data as at most three fields in wire order. Unused slots stay None, which ends the
// field loops in both the decoder and the encoder, so None may not stand before a real field.
struct Layout {
  std::array<Field, 3> fields{};
  // RFC 1035 types may be compressed on encode; the others only on decode
  // (RFC 3597 4).
  bool compress = false;
};

std::optional<Layout> layout_of(RecordType t) {
  using F = Field;
  // Switches on the number because several of these types have no RecordType enumerator. A type
  // that gets no layout has its data copied verbatim in both directions, so adding one here
  // changes what the decoder stores as well as what it accepts.
  switch (static_cast<std::uint16_t>(t)) {
    case 2: case 3: case 4: case 5: case 7: case 8: case 9: case 12:  // NS MD MF CNAME MB MG MR PTR
      return Layout{{F::Name}, true};
    case 6:  // SOA
      return Layout{{F::Name, F::Name, F::Fixed20}, true};
    case 14:  // MINFO
      return Layout{{F::Name, F::Name}, true};
    case 15:  // MX
      return Layout{{F::Fixed2, F::Name}, true};
    case 17:  // RP
      return Layout{{F::Name, F::Name}, false};
    case 18: case 21:  // AFSDB RT
      return Layout{{F::Fixed2, F::Name}, false};
    case 26:  // PX
      return Layout{{F::Fixed2, F::Name, F::Name}, false};
    case 33:  // SRV
      return Layout{{F::Fixed6, F::Name}, false};
    default:
      return std::nullopt;
  }
}

std::size_t fixed_len(Field f) {
  switch (f) {
    case Field::Fixed2: return 2;
    case Field::Fixed6: return 6;
    case Field::Fixed20: return 20;
    default: return 0;
  }
}

std::unexpected<DecodeError> fail(DecodeErrorKind k, std::size_t offset) {
  return std::unexpected(DecodeError{k, offset});
}

// Decoder: reads one message; offsets are positions in `msg_`.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> msg) : msg_(msg), r_(msg) {}

  // Derives the position from the bytes left, so it holds for any reader whose view ends where the
  // message ends, wherever that view starts. In a 100-byte message a reader with 60 bytes left is
  // at 40. A reader over a shorter slice would give wrong offsets.
  std::size_t offset(const ByteReader& r) const { return msg_.size() - r.remaining(); }

  // read_name reads a name at r's position, following backward pointers;
  // `r` ends after the name's bytes in place (the first pointer included).
  std::expected<Name, DecodeError> read_name(ByteReader& r, bool allow_pointers) const {
    // Works on a copy, so on an error the caller's reader still stands at the start of the name.
    ByteReader cur = r;
    bool jumped = false;
    // A pointer must land before the start of the label run it ends, so
    // positions strictly decrease and every walk ends.
    std::size_t run_start = offset(cur);
    NameBuilder b;
    for (;;) {
      const std::size_t at = offset(cur);
      std::uint8_t len = 0;
      if (!cur.read_u8(len)) return fail(DecodeErrorKind::Truncated, at);
      if ((len & 0xC0) == 0xC0) {
        std::uint8_t low = 0;
        if (!allow_pointers) return fail(DecodeErrorKind::BadPointer, at);
        if (!cur.read_u8(low)) return fail(DecodeErrorKind::Truncated, at);
        // The pointer's low 14 bits are the offset: bytes C0 0C give 0 << 8 | 12 = 12, the first
        // byte after the header. In a name starting at 29 that is accepted, while a target of 29
        // or more is refused.
        const std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | low;
        if (target >= run_start) return fail(DecodeErrorKind::BadPointer, at);
        // Only the first pointer fixes where the caller goes on, because the name occupies no
        // bytes in place after it. Later jumps move just the local cursor.
        if (!jumped) {
          r = cur;
          jumped = true;
        }
        run_start = target;
        cur = ByteReader(msg_.subspan(target));
        continue;
      }
      // Top bits 01 and 10 are refused here and 11 was handled above, so what remains is a plain
      // length from 0 to 63.
      if ((len & 0xC0) != 0) return fail(DecodeErrorKind::LabelType, at);
      if (len == 0) break;
      std::span<const std::uint8_t> label;
      if (!cur.read_bytes(len, label)) return fail(DecodeErrorKind::Truncated, at);
      if (!b.push_label(label)) return fail(DecodeErrorKind::NameTooLong, at);
    }
    // Without a pointer the name ends at its root label, and the caller continues right behind
    // that zero byte.
    if (!jumped) r = cur;
    return std::move(b).finish();
  }

  std::expected<Message, DecodeError> run() {
    Message m;
    std::uint16_t flags = 0, qd = 0, an = 0, ns = 0, ar = 0;
    if (!r_.read_u16(m.header.id) || !r_.read_u16(flags) || !r_.read_u16(qd) || !r_.read_u16(an) ||
        !r_.read_u16(ns) || !r_.read_u16(ar))
      return fail(DecodeErrorKind::ShortHeader, 0);
    // Splits the flag word by bit. For example 0x8183 gives qr, rd and ra set, opcode 0 and rcode
    // 3; the encoder puts the same masks back together.
    m.header.qr = flags & 0x8000;
    m.header.opcode = static_cast<Opcode>((flags >> 11) & 0xF);
    m.header.aa = flags & 0x0400;
    m.header.tc = flags & 0x0200;
    m.header.rd = flags & 0x0100;
    m.header.ra = flags & 0x0080;
    m.header.z = flags & 0x0040;
    m.header.ad = flags & 0x0020;
    m.header.cd = flags & 0x0010;
    m.header.rcode = static_cast<std::uint8_t>(flags & 0xF);

    // Checked before any reserve: a 12-byte message cannot claim 65535 records.
    const std::uint64_t need = qd * kMinQuestionLen + (std::uint64_t{an} + ns + ar) * kMinRecordLen;
    // One question and one answer need at least 5 + 11 = 16 bytes. This is a lower bound only:
    // passing it limits the reservations below, while each later read still checks its own length.
    if (need > r_.remaining()) return fail(DecodeErrorKind::CountsTooLarge, kHeaderLen);

    m.questions.reserve(qd);
    for (std::uint16_t i = 0; i < qd; ++i) {
      auto name = read_name(r_, /*allow_pointers=*/true);
      if (!name) return std::unexpected(name.error());
      std::uint16_t t = 0, c = 0;
      const std::size_t at = offset(r_);
      if (!r_.read_u16(t) || !r_.read_u16(c)) return fail(DecodeErrorKind::Truncated, at);
      m.questions.push_back({std::move(*name), static_cast<RecordType>(t), static_cast<RecordClass>(c)});
    }
    for (auto* section : {&m.answers, &m.authorities, &m.additionals}) {
      const std::uint16_t count = section == &m.answers ? an : section == &m.authorities ? ns : ar;
      section->reserve(count);
      for (std::uint16_t i = 0; i < count; ++i) {
        // Taken before the record is read, so that an OPT error points at the start of its owner
        // name and not past its data.
        const std::size_t at = offset(r_);
        auto rec = read_record();
        if (!rec) return std::unexpected(rec.error());
        // OPT is accepted once, in the additional section and with the root as owner. It goes to
        // edns instead of the list, so additionals can end up one shorter than its wire count.
        if (rec->rtype == RecordType::OPT) {
          if (section != &m.additionals || m.edns || !rec->name.is_root())
            return fail(DecodeErrorKind::Opt, at);
          Edns e;
          // OPT reuses the fixed fields: the class holds the payload size and the TTL holds the
          // rest. A TTL of 0x01008000 means extended rcode 1, version 0, the DO bit set and z 0.
          e.udp_payload_size = static_cast<std::uint16_t>(rec->rclass);
          e.extended_rcode = static_cast<std::uint8_t>(rec->ttl >> 24);
          e.version = static_cast<std::uint8_t>(rec->ttl >> 16);
          e.dnssec_ok = rec->ttl & 0x8000;
          e.z = static_cast<std::uint16_t>(rec->ttl & 0x7FFF);
          e.options = std::move(rec->rdata);
          m.edns = std::move(e);
          continue;
        }
        section->push_back(std::move(*rec));
      }
    }
    // Bytes after the last record are ignored, as most resolvers do.
    return m;
  }

 private:
  std::expected<Record, DecodeError> read_record() {
    Record rec;
    auto name = read_name(r_, /*allow_pointers=*/true);
    if (!name) return std::unexpected(name.error());
    rec.name = std::move(*name);
    std::uint16_t t = 0, c = 0, rdlen = 0;
    const std::size_t at = offset(r_);
    if (!r_.read_u16(t) || !r_.read_u16(c) || !r_.read_u32(rec.ttl) || !r_.read_u16(rdlen))
      return fail(DecodeErrorKind::Truncated, at);
    rec.rtype = static_cast<RecordType>(t);
    rec.rclass = static_cast<RecordClass>(c);
    const std::size_t start = offset(r_);
    if (rdlen > r_.remaining()) return fail(DecodeErrorKind::Truncated, start);
    // The data's end is fixed from the wire length, not from what gets stored. A CNAME of two
    // pointer bytes to "example.com" has length 2 but leaves 13 bytes in rdata.
    const std::size_t end = start + rdlen;

    const auto layout = layout_of(rec.rtype);
    if (!layout) {
      std::span<const std::uint8_t> raw;
      (void)r_.read_bytes(rdlen, raw);  // length checked above
      rec.rdata.assign(raw.begin(), raw.end());
      return rec;
    }
    // Expand the names; the fields must fill the data exactly.
    ByteReader cur = r_;
    for (Field f : layout->fields) {
      if (f == Field::None) break;
      if (f == Field::Name) {
        auto n = read_name(cur, /*allow_pointers=*/true);
        if (!n) return std::unexpected(n.error());
        // A name is read against the whole message, so it can run past this record's data.
        // Refusing that here also keeps end - offset(cur) from wrapping below zero for a fixed
        // field that follows.
        if (offset(cur) > end) return fail(DecodeErrorKind::RdataLength, start);
        rec.rdata.insert(rec.rdata.end(), n->wire().begin(), n->wire().end());
      } else {
        std::span<const std::uint8_t> raw;
        if (end - offset(cur) < fixed_len(f) || !cur.read_bytes(fixed_len(f), raw))
          return fail(DecodeErrorKind::RdataLength, start);
        rec.rdata.insert(rec.rdata.end(), raw.begin(), raw.end());
      }
    }
    // Bytes left over after the last field are an error too. Only after this check does the shared
    // reader move on, and it then stands exactly at the next record.
    if (offset(cur) != end) return fail(DecodeErrorKind::RdataLength, start);
    r_ = cur;
    return rec;
  }

  std::span<const std::uint8_t> msg_;
  ByteReader r_;
};

// Encoder: one message into `w_`, remembering where each name suffix was
// written so that later names can point at it.
class Encoder {
 public:
  void put_name(const Name& n, bool compress) {
    const auto wire = n.wire();
    ByteReader r(wire);
    for (;;) {
      const auto rest = r.rest();
      std::uint8_t len = 0;
      (void)r.read_u8(len);  // a Name's wire form always ends in a root label
      if (len == 0) break;
      // The key is the raw wire form from this label to the root, so a match is a complete tail of
      // an earlier name and a pointer can end this one.
      const std::string key(rest.begin(), rest.end());
      if (compress) {
        if (auto it = suffixes_.find(key); it != suffixes_.end()) {
          w_.put_u16(static_cast<std::uint16_t>(0xC000 | it->second));
          return;
        }
      }
      // Must run before the label is written, while the size is still the label's own offset.
      // Suffixes that start beyond the 14-bit range are not remembered, since no pointer could
      // reach them; they are written out again when they recur.
      if (w_.size() <= kMaxPointerTarget) suffixes_.emplace(key, static_cast<std::uint16_t>(w_.size()));
      std::span<const std::uint8_t> label;
      (void)r.read_bytes(len, label);
      w_.put_u8(len);
      w_.put_bytes(label);
    }
    w_.put_u8(0);
  }

  // put_rdata writes the data of `rec`, compressing the names of RFC 1035
  // types. False when such data does not parse as its type.
  bool put_rdata(const Record& rec) {
    const auto layout = layout_of(rec.rtype);
    if (!layout || !layout->compress) {
      w_.put_bytes(rec.rdata);
      return true;
    }
    // The stored data is taken apart again by its layout, because a name can only be compressed
    // once its boundaries are known.
    ByteReader r{std::span<const std::uint8_t>(rec.rdata)};
    for (Field f : layout->fields) {
      if (f == Field::None) break;
      if (f == Field::Name) {
        // Names in stored data are uncompressed: find the root label.
        const auto rest = r.rest();
        std::size_t len = 0;
        ByteReader scan = r;
        std::uint8_t l = 0;
        // Counts every length byte and its label up to and including the root: "mx.a." is 3 + 2 +
        // 1 = 6 bytes. The scan uses a copy so that the real reader can skip the name in one step
        // after it has been validated.
        while (scan.read_u8(l)) {
          ++len;
          if (l == 0 || !scan.skip(l)) break;
          len += l;
        }
        auto n = Name::from_wire(rest.first(std::min(len, rest.size())));
        if (!n || !r.skip(len)) return false;
        put_name(*n, /*compress=*/true);
      } else {
        std::span<const std::uint8_t> raw;
        if (!r.read_bytes(fixed_len(f), raw)) return false;
        w_.put_bytes(raw);
      }
    }
    // Data that continues after its last field does not fit the type either.
    return r.empty();
  }

  std::expected<void, EncodeError> put_record(const Record& rec) {
    put_name(rec.name, /*compress=*/true);
    w_.put_u16(static_cast<std::uint16_t>(rec.rtype));
    w_.put_u16(static_cast<std::uint16_t>(rec.rclass));
    w_.put_u32(rec.ttl);
    bool ok = true;
    // The length prefix can only be known after compression, so the data is written inside the
    // callback. The flag carries the parse result out, and it is tested first so that malformed
    // data is reported as BadRdata.
    w_.put_u16_prefixed([&](ByteWriter&) { ok = put_rdata(rec); });
    if (!ok) return std::unexpected(EncodeError::BadRdata);
    if (!w_.ok()) return std::unexpected(EncodeError::RdataTooLong);
    return {};
  }

  std::expected<std::vector<std::uint8_t>, EncodeError> run(const Message& m) {
    // The OPT record counts as an additional record although it is stored apart: 65535 additionals
    // together with edns make 65536 and are refused. The counts are checked before the narrowing
    // casts below, which would otherwise wrap.
    const std::size_t ar = m.additionals.size() + (m.edns ? 1 : 0);
    if (m.questions.size() > kMaxSectionCount || m.answers.size() > kMaxSectionCount ||
        m.authorities.size() > kMaxSectionCount || ar > kMaxSectionCount)
      return std::unexpected(EncodeError::TooManyRecords);
    const Header& h = m.header;
    std::uint16_t flags = static_cast<std::uint16_t>((static_cast<unsigned>(h.opcode) & 0xF) << 11) |
                          (h.rcode & 0xF);
    if (h.qr) flags |= 0x8000;
    if (h.aa) flags |= 0x0400;
    if (h.tc) flags |= 0x0200;
    if (h.rd) flags |= 0x0100;
    if (h.ra) flags |= 0x0080;
    if (h.z) flags |= 0x0040;
    if (h.ad) flags |= 0x0020;
    if (h.cd) flags |= 0x0010;
    w_.put_u16(h.id);
    w_.put_u16(flags);
    w_.put_u16(static_cast<std::uint16_t>(m.questions.size()));
    w_.put_u16(static_cast<std::uint16_t>(m.answers.size()));
    w_.put_u16(static_cast<std::uint16_t>(m.authorities.size()));
    w_.put_u16(static_cast<std::uint16_t>(ar));
    for (const Question& q : m.questions) {
      put_name(q.name, /*compress=*/true);
      w_.put_u16(static_cast<std::uint16_t>(q.qtype));
      w_.put_u16(static_cast<std::uint16_t>(q.qclass));
    }
    for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
      for (const Record& rec : *section)
        if (auto ok = put_record(rec); !ok) return std::unexpected(ok.error());
    if (m.edns) {
      const Edns& e = *m.edns;
      // Rebuilds OPT as an ordinary record after all other additionals, with the default owner
      // name. A decoded message that carried it earlier in the section therefore encodes in a
      // different record order.
      Record opt;
      opt.rtype = RecordType::OPT;
      opt.rclass = static_cast<RecordClass>(e.udp_payload_size);
      // Inverse of the split in the decoder; the mask keeps z out of the DO bit.
      opt.ttl = std::uint32_t{e.extended_rcode} << 24 | std::uint32_t{e.version} << 16 |
                (e.dnssec_ok ? 0x8000u : 0u) | (e.z & 0x7FFFu);
      opt.rdata = e.options;
      if (auto ok = put_record(opt); !ok) return std::unexpected(ok.error());
    }
    auto out = w_.finish();
    if (!out) return std::unexpected(EncodeError::RdataTooLong);
    return std::move(*out);
  }

 private:
  ByteWriter w_{512};
  // Offsets are relative to the start of this one message, so an Encoder must not be reused for a
  // second one; encode_message makes a fresh one per call.
  std::unordered_map<std::string, std::uint16_t> suffixes_;
};

struct TypeName {
  std::uint16_t value;
  std::string_view name;
};
// Serves both directions of the name conversion, so each number and each mnemonic must appear
// once. A mnemonic added here does not give the type a data layout; that is decided in layout_of.
constexpr TypeName kTypeNames[] = {
    {1, "A"},          {2, "NS"},          {3, "MD"},       {4, "MF"},        {5, "CNAME"},
    {6, "SOA"},        {7, "MB"},          {8, "MG"},       {9, "MR"},        {10, "NULL"},
    {11, "WKS"},       {12, "PTR"},        {13, "HINFO"},   {14, "MINFO"},    {15, "MX"},
    {16, "TXT"},       {17, "RP"},         {18, "AFSDB"},   {21, "RT"},       {24, "SIG"},
    {25, "KEY"},       {26, "PX"},         {28, "AAAA"},    {29, "LOC"},      {33, "SRV"},
    {35, "NAPTR"},     {36, "KX"},         {37, "CERT"},    {39, "DNAME"},    {41, "OPT"},
    {42, "APL"},       {43, "DS"},         {44, "SSHFP"},   {45, "IPSECKEY"}, {46, "RRSIG"},
    {47, "NSEC"},      {48, "DNSKEY"},     {49, "DHCID"},   {50, "NSEC3"},    {51, "NSEC3PARAM"},
    {52, "TLSA"},      {53, "SMIMEA"},     {55, "HIP"},     {59, "CDS"},      {60, "CDNSKEY"},
    {61, "OPENPGPKEY"}, {62, "CSYNC"},     {63, "ZONEMD"},  {64, "SVCB"},     {65, "HTTPS"},
    {99, "SPF"},       {249, "TKEY"},      {250, "TSIG"},   {251, "IXFR"},    {252, "AXFR"},
    {255, "ANY"},      {256, "URI"},       {257, "CAA"},
};

}  // namespace

std::string record_type_name(RecordType t) {
  const auto v = static_cast<std::uint16_t>(t);
  for (const auto& e : kTypeNames)
    if (e.value == v) return std::string(e.name);
  return fmt::format("TYPE{}", v);
}

// Mnemonics are tried before the numeric form, and both lead to the same value: "https" and
// "TYPE65" each give 65. A bare "TYPE" is refused, and leading zeros are accepted.
std::optional<RecordType> parse_record_type(std::string_view text) {
  for (const auto& e : kTypeNames)
    if (common::equals_ignore_ascii_case(text, e.name)) return static_cast<RecordType>(e.value);
  if (text.size() > 4 && common::equals_ignore_ascii_case(text.substr(0, 4), "TYPE")) {
    unsigned v = 0;
    for (char c : text.substr(4)) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
      // Tested after every digit, so v never exceeds 655359 before it is refused and a long digit
      // string cannot overflow it.
      if (v > 0xFFFF) return std::nullopt;
    }
    return static_cast<RecordType>(v);
  }
  return std::nullopt;
}

std::string record_class_name(RecordClass c) {
  switch (c) {
    case RecordClass::IN: return "IN";
    case RecordClass::CH: return "CH";
    case RecordClass::HS: return "HS";
    case RecordClass::NONE: return "NONE";
    case RecordClass::ANY: return "ANY";
  }
  return fmt::format("CLASS{}", static_cast<std::uint16_t>(c));
}

// The switch has no default because any 12-bit value can be cast to Rcode; one without an
// enumerator, such as 11, drops out of it and becomes "Unknown(11)".
std::string rcode_name(Rcode r) {
  switch (r) {
    case Rcode::NoError: return "NoError";
    case Rcode::FormErr: return "FormErr";
    case Rcode::ServFail: return "ServFail";
    case Rcode::NXDomain: return "NXDomain";
    case Rcode::NotImp: return "NotImp";
    case Rcode::Refused: return "Refused";
    case Rcode::YXDomain: return "YXDomain";
    case Rcode::YXRRSet: return "YXRRSet";
    case Rcode::NXRRSet: return "NXRRSet";
    case Rcode::NotAuth: return "NotAuth";
    case Rcode::NotZone: return "NotZone";
    case Rcode::BADVERS: return "BADVERS";
  }
  return fmt::format("Unknown({})", static_cast<std::uint16_t>(r));
}

// Joins the two parts: BADVERS is 16, so an extended part of 1 and a header part of 0 give 1 << 4
// | 0 = 16. Without edns the result is the header's 4 bits.
Rcode Message::rcode() const noexcept {
  const unsigned high = edns ? edns->extended_rcode : 0;
  return static_cast<Rcode>(high << 4 | (header.rcode & 0xF));
}

// Add edns before calling this for a large code: without it BADVERS leaves only its low bits, 0,
// and rcode() then reads NoError. With edns present, a small code also clears earlier extension
// bits.
void Message::set_rcode(Rcode r) noexcept {
  const auto v = static_cast<std::uint16_t>(r);
  header.rcode = static_cast<std::uint8_t>(v & 0xF);
  if (edns) edns->extended_rcode = static_cast<std::uint8_t>(v >> 4);
}

std::string DecodeError::text() const {
  switch (kind) {
    case DecodeErrorKind::ShortHeader: return "message shorter than its 12-byte header";
    case DecodeErrorKind::CountsTooLarge: return "section counts exceed the message size";
    case DecodeErrorKind::Truncated: return fmt::format("message truncated at offset {}", offset);
    case DecodeErrorKind::LabelType: return fmt::format("unsupported label type at offset {}", offset);
    case DecodeErrorKind::BadPointer: return fmt::format("compression pointer not backward at offset {}", offset);
    case DecodeErrorKind::NameTooLong: return fmt::format("name longer than 255 bytes at offset {}", offset);
    case DecodeErrorKind::RdataLength:
      return fmt::format("record data does not match its length at offset {}", offset);
    case DecodeErrorKind::Opt: return fmt::format("misplaced or repeated OPT record at offset {}", offset);
  }
  return "invalid message";
}

// Returns views of string literals, so the text stays valid for the whole program.
std::string_view encode_error_text(EncodeError e) noexcept {
  switch (e) {
    case EncodeError::TooManyRecords: return "section holds more than 65535 entries";
    case EncodeError::RdataTooLong: return "record data longer than 65535 bytes";
    case EncodeError::BadRdata: return "record data does not fit its type";
  }
  return "encode failed";
}

std::expected<Message, DecodeError> decode_message(std::span<const std::uint8_t> bytes) {
  return Decoder(bytes).run();
}

std::expected<std::vector<std::uint8_t>, EncodeError> encode_message(const Message& message) {
  return Encoder().run(message);
}

// The size test comes before the indexing and the copy: decoding keeps A and AAAA data at whatever
// length it arrived, including empty.
std::optional<common::IpAddr> record_ip(const Record& r) {
  if (r.rtype == RecordType::A && r.rdata.size() == 4)
    return common::IpAddr::v4({r.rdata[0], r.rdata[1], r.rdata[2], r.rdata[3]});
  if (r.rtype == RecordType::AAAA && r.rdata.size() == 16) {
    std::array<std::uint8_t, 16> b{};
    std::copy(r.rdata.begin(), r.rdata.end(), b.begin());
    return common::IpAddr::v6(b);
  }
  return std::nullopt;
}

std::optional<Name> record_target(const Record& r) {
  switch (static_cast<std::uint16_t>(r.rtype)) {
    case 2: case 5: case 12: case 39: {  // NS CNAME PTR DNAME
      auto n = Name::from_wire(r.rdata);
      if (!n) return std::nullopt;
      return std::move(*n);
    }
    default:
      return std::nullopt;
  }
}

// The class stays at the Record default, IN, and the TTL is stored as given without clamping.
Record address_record(Name name, std::uint32_t ttl, const common::IpAddr& ip) {
  Record r;
  r.name = std::move(name);
  r.rtype = ip.is_v4() ? RecordType::A : RecordType::AAAA;
  r.ttl = ttl;
  const auto b = ip.bytes();
  r.rdata.assign(b.begin(), b.end());
  return r;
}

std::expected<SvcbData, DecodeError> parse_svcb(std::span<const std::uint8_t> rdata) {
  // A Decoder over the data alone: the target may not be compressed.
  Decoder d(rdata);
  // Spans the same bytes as the Decoder, which is what makes d.offset(r) and the positions in
  // read_name's errors come out relative to the data.
  ByteReader r(rdata);
  SvcbData out;
  if (!r.read_u16(out.priority)) return fail(DecodeErrorKind::Truncated, 0);
  auto target = d.read_name(r, /*allow_pointers=*/false);
  if (!target) return std::unexpected(target.error());
  out.target = std::move(*target);
  // Reads parameters until the data is used up; none at all is valid. A cut-off key, length or
  // value reports the offset where that parameter began.
  while (!r.empty()) {
    const std::size_t at = d.offset(r);
    SvcParam p;
    ByteReader value;
    if (!r.read_u16(p.key) || !r.read_u16_prefixed(value)) return fail(DecodeErrorKind::Truncated, at);
    const auto v = value.rest();
    p.value.assign(v.begin(), v.end());
    out.params.push_back(std::move(p));
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, EncodeError> encode_svcb(const SvcbData& data) {
  ByteWriter w;
  w.put_u16(data.priority);
  // The target goes out in full, without the suffix table, matching parse_svcb, which refuses
  // pointers.
  w.put_bytes(data.target.wire());
  for (const SvcParam& p : data.params) {
    w.put_u16(p.key);
    w.put_u16_prefixed([&](ByteWriter& b) { b.put_bytes(p.value); });
  }
  auto out = w.finish();
  // A value too long for its 16-bit length prefix surfaces here, since the loop does not test the
  // writer after each parameter.
  if (!out) return std::unexpected(EncodeError::RdataTooLong);
  return std::move(*out);
}

}  // namespace vesk::dns
