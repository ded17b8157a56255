// The DNS message codec (RFC 1035 4, RFC 6891 for OPT): whole messages to and
// from wire bytes, without I/O.
//
// Decoding takes untrusted bytes. Names may be compressed, but a pointer must
// point before the label run it ends (so every name walk terminates); labels
// are at most 63 bytes and names 255. The section counts are checked against
// the bytes left before anything is reserved. Record data of the types whose
// data holds names (the RFC 1035 name types, SRV, RP, AFSDB, RT, PX) is stored
// with those names expanded, so a decoded message re-encodes validly; every
// other type's data is kept as received. A single OPT record in the
// additional section becomes Message::edns.
//
// Encoding compresses owner names, question names and the names inside the
// RFC 1035 types' data (RFC 3597 4 forbids it elsewhere), matching suffixes
// byte for byte so that case survives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/ip_addr.hpp"
#include "dns/name.hpp"

namespace vesk::dns {

// Record types (numeric types other than these are valid too: any value
// converts to and from RecordType).
enum class RecordType : std::uint16_t {
  A = 1,
  NS = 2,
  CNAME = 5,
  SOA = 6,
  PTR = 12,
  MX = 15,
  TXT = 16,
  AAAA = 28,
  SRV = 33,
  OPT = 41,
  SVCB = 64,
  HTTPS = 65,
  ANY = 255,
};
// record_type_name: the mnemonic ("A", "AAAA", "HTTPS", ...), "TYPE{n}"
// (RFC 3597) for a value without one.
std::string record_type_name(RecordType t);
// parse_record_type: the inverse, ASCII case ignored; "TYPE{n}" accepted.
std::optional<RecordType> parse_record_type(std::string_view text);

struct Record;
// record_data_text: the data of `record` in presentation form (RFC 1035 5.1
// and each type's RFC): names fully qualified ("mail.example."), character
// strings in quotes with the quote, the backslash and bytes outside
// 0x20..0x7E escaped (\", \\, \DDD), digests and hashes in upper-case hex,
// keys and signatures in base64, RRSIG times as YYYYMMDDHHmmSS, type bitmaps
// as mnemonics, SVCB and HTTPS parameters as key=value. Types without a text
// form here, and data that does not fit its type, take the generic form of
// RFC 3597 5 ("\# 4 0A000001").
std::string record_data_text(const Record& record);

enum class RecordClass : std::uint16_t { IN = 1, CH = 3, HS = 4, NONE = 254, ANY = 255 };
// record_class_name: "IN", "CH", "HS", "NONE", "ANY", else "CLASS{n}".
std::string record_class_name(RecordClass c);

// Response codes, 12 bits with the OPT record's extension.
enum class Rcode : std::uint16_t {
  NoError = 0,
  FormErr = 1,
  ServFail = 2,
  NXDomain = 3,
  NotImp = 4,
  Refused = 5,
  YXDomain = 6,
  YXRRSet = 7,
  NXRRSet = 8,
  NotAuth = 9,
  NotZone = 10,
  BADVERS = 16,
};
// rcode_name: "NoError", "FormErr", "ServFail", "NXDomain", "NotImp",
// "Refused", ... and "Unknown({n})" for a code without a mnemonic.
std::string rcode_name(Rcode r);

enum class Opcode : std::uint8_t { Query = 0, IQuery = 1, Status = 2, Notify = 4, Update = 5 };

struct Header {
  std::uint16_t id = 0;
  bool qr = false;  // response
  Opcode opcode = Opcode::Query;
  bool aa = false;
  bool tc = false;
  bool rd = false;
  bool ra = false;
  bool z = false;
  bool ad = false;
  bool cd = false;
  std::uint8_t rcode = 0;  // the low 4 bits of the response code
  friend bool operator==(const Header&, const Header&) = default;
};

struct Question {
  Name name;
  RecordType qtype = RecordType::A;
  RecordClass qclass = RecordClass::IN;
  friend bool operator==(const Question&, const Question&) = default;
};

struct Record {
  Name name;
  RecordType rtype = RecordType::A;
  RecordClass rclass = RecordClass::IN;
  std::uint32_t ttl = 0;
  // The record data, any names in it uncompressed.
  std::vector<std::uint8_t> rdata;
  friend bool operator==(const Record&, const Record&) = default;
};

// The OPT pseudo-record (RFC 6891 6.1.3).
struct Edns {
  std::uint16_t udp_payload_size = 1232;
  std::uint8_t extended_rcode = 0;  // the high 8 bits of the response code
  std::uint8_t version = 0;
  bool dnssec_ok = false;
  std::uint16_t z = 0;  // the 15 flag bits after DO
  std::vector<std::uint8_t> options;  // option TLVs, kept as received
  friend bool operator==(const Edns&, const Edns&) = default;
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;  // without the OPT record
  std::optional<Edns> edns;

  // rcode: the full response code (OPT extension bits included).
  Rcode rcode() const noexcept;
  // set_rcode stores the low 4 bits in the header and, when an OPT record is
  // present, the high bits in it. A code above 15 needs edns.
  void set_rcode(Rcode r) noexcept;

  friend bool operator==(const Message&, const Message&) = default;
};

enum class DecodeErrorKind : std::uint8_t {
  ShortHeader,     // "message shorter than its 12-byte header"
  CountsTooLarge,  // "section counts exceed the message size"
  Truncated,       // "message truncated at offset {}"
  LabelType,       // "unsupported label type at offset {}"
  BadPointer,      // "compression pointer not backward at offset {}"
  NameTooLong,     // "name longer than 255 bytes at offset {}"
  RdataLength,     // "record data does not match its length at offset {}"
  Opt,             // "misplaced or repeated OPT record at offset {}"
};

struct DecodeError {
  DecodeErrorKind kind;
  std::size_t offset = 0;
  std::string text() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

enum class EncodeError : std::uint8_t {
  TooManyRecords,  // "section holds more than 65535 entries"
  RdataTooLong,    // "record data longer than 65535 bytes"
  BadRdata,        // "record data does not fit its type"
};
std::string_view encode_error_text(EncodeError e) noexcept;

std::expected<Message, DecodeError> decode_message(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, EncodeError> encode_message(const Message& message);

// Typed views of record data.
// record_ip: the address of an A or AAAA record whose data has the right
// length; nothing otherwise.
std::optional<common::IpAddr> record_ip(const Record& r);
// record_target: the name of a CNAME, NS, PTR or DNAME record.
std::optional<Name> record_target(const Record& r);
// address_record: an A record for an IPv4 address, AAAA for IPv6.
Record address_record(Name name, std::uint32_t ttl, const common::IpAddr& ip);

// SVCB and HTTPS record data (RFC 9460 2.2): the parameters stay a list of
// (key, raw value) pairs in wire order.
struct SvcParam {
  std::uint16_t key = 0;
  std::vector<std::uint8_t> value;
  friend bool operator==(const SvcParam&, const SvcParam&) = default;
};
struct SvcbData {
  std::uint16_t priority = 0;
  Name target;
  std::vector<SvcParam> params;
  friend bool operator==(const SvcbData&, const SvcbData&) = default;
};
// parse_svcb reads the data of an SVCB or HTTPS record; offsets in errors
// are relative to the data.
std::expected<SvcbData, DecodeError> parse_svcb(std::span<const std::uint8_t> rdata);
std::expected<std::vector<std::uint8_t>, EncodeError> encode_svcb(const SvcbData& data);

}  // namespace vesk::dns

template <>
struct fmt::formatter<vesk::dns::Rcode> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(vesk::dns::Rcode r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vesk::dns::rcode_name(r), ctx);
  }
};
template <>
struct fmt::formatter<vesk::dns::RecordType> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(vesk::dns::RecordType t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vesk::dns::record_type_name(t), ctx);
  }
};
