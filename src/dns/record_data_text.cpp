// record_data_text (message.hpp): every field read through the byte reader;
// any field that does not fit, or bytes left over, turn the whole record to
// the generic form, so that no record is ever shown half-parsed.
#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>

#include <fmt/format.h>

#include "common/bytes/base64.hpp"
#include "common/bytes/byte_reader.hpp"
#include "dns/message.hpp"

namespace vesk::dns {
namespace {

using common::ByteReader;

// RFC 9460 7: the SvcParamKeys with a presentation name of their own.
constexpr std::string_view kTextSvcKeyNames[] = {"mandatory", "alpn", "no-default-alpn", "port",
                                              "ipv4hint",  "ech",  "ipv6hint"};
constexpr std::uint16_t kTextSvcKeyAlpn = 1;
constexpr std::uint16_t kTextSvcKeyNoDefaultAlpn = 2;
constexpr std::uint16_t kTextSvcKeyPort = 3;
constexpr std::uint16_t kTextSvcKeyIpv4Hint = 4;
constexpr std::uint16_t kTextSvcKeyEch = 5;
constexpr std::uint16_t kTextSvcKeyIpv6Hint = 6;

void append_upper_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
}

// RFC 4648 7, without padding, in lower case as RFC 5155 writes it.
void append_base32hex(std::string& out, std::span<const std::uint8_t> bytes) {
  constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kDigits[(buffer >> (bits - 5)) & 0x1F]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kDigits[(buffer << (5 - bits)) & 0x1F]);
}

// The bytes of a character string or an SVCB value: `specials` and the
// backslash escaped with a backslash, bytes outside 0x20..0x7E as \DDD.
void append_escaped(std::string& out, std::span<const std::uint8_t> bytes, std::string_view specials) {
  for (const std::uint8_t b : bytes) {
    if (b == '\\' || specials.find(static_cast<char>(b)) != std::string_view::npos) {
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
    } else if (b < 0x20 || b > 0x7E) {
      fmt::format_to(std::back_inserter(out), "\\{:03}", b);
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
}

void append_quoted(std::string& out, std::span<const std::uint8_t> bytes) {
  out.push_back('"');
  append_escaped(out, bytes, "\"");
  out.push_back('"');
}

std::string fully_qualified(const Name& name) { return name.is_root() ? "." : name.to_string() + "."; }

// address_text: 4 bytes as IPv4, 16 as IPv6 (RFC 5952).
std::string address_text(std::span<const std::uint8_t> bytes) {
  if (bytes.size() == 4) return common::IpAddr::v4({bytes[0], bytes[1], bytes[2], bytes[3]}).to_string();
  std::array<std::uint8_t, 16> octets{};
  std::copy(bytes.begin(), bytes.end(), octets.begin());
  return common::IpAddr::v6(octets).to_string();
}

// read_rdata_name: one uncompressed name (the decoder expanded the
// compressed ones).
bool read_rdata_name(ByteReader& r, Name& out) {
  NameBuilder builder;
  for (;;) {
    std::uint8_t length = 0;
    if (!r.read_u8(length)) return false;
    if (length == 0) break;
    if (length > kMaxLabelLen) return false;
    std::span<const std::uint8_t> label;
    if (!r.read_bytes(length, label) || !builder.push_label(label)) return false;
  }
  out = std::move(builder).finish();
  return true;
}

// RdataText: the fields of one record in order, each appended after a
// space; the first field that does not fit latches the failure.
class RdataText {
 public:
  explicit RdataText(std::span<const std::uint8_t> rdata) : r_(rdata) {}

  RdataText& u8() {
    std::uint8_t v = 0;
    if (ok_ && (ok_ = static_cast<bool>(r_.read_u8(v)))) field(fmt::format("{}", v));
    return *this;
  }
  RdataText& u16() {
    std::uint16_t v = 0;
    if (ok_ && (ok_ = static_cast<bool>(r_.read_u16(v)))) field(fmt::format("{}", v));
    return *this;
  }
  RdataText& u32() {
    std::uint32_t v = 0;
    if (ok_ && (ok_ = static_cast<bool>(r_.read_u32(v)))) field(fmt::format("{}", v));
    return *this;
  }
  RdataText& type() {
    std::uint16_t v = 0;
    if (ok_ && (ok_ = static_cast<bool>(r_.read_u16(v)))) field(record_type_name(static_cast<RecordType>(v)));
    return *this;
  }
  // time: RFC 4034 3.2, seconds since 1970 as YYYYMMDDHHmmSS.
  RdataText& time() {
    std::uint32_t v = 0;
    if (!ok_ || !(ok_ = static_cast<bool>(r_.read_u32(v)))) return *this;
    constexpr std::uint32_t kDay = 86'400;
    const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(v / kDay))};
    const std::uint32_t s = v % kDay;
    field(fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), s / 3600, s / 60 % 60,
                      s % 60));
    return *this;
  }
  RdataText& name() {
    Name n;
    if (ok_ && (ok_ = read_rdata_name(r_, n))) field(fully_qualified(n));
    return *this;
  }
  RdataText& char_string() {
    std::uint8_t length = 0;
    std::span<const std::uint8_t> bytes;
    if (!ok_ || !(ok_ = r_.read_u8(length) && r_.read_bytes(length, bytes))) return *this;
    std::string text;
    append_quoted(text, bytes);
    field(text);
    return *this;
  }
  // char_strings_rest: one or more character strings up to the end.
  RdataText& char_strings_rest() {
    if (ok_ && r_.empty()) ok_ = false;
    while (ok_ && !r_.empty()) char_string();
    return *this;
  }
  // quoted_rest: the rest as one quoted string (the CAA value, the URI
  // target).
  RdataText& quoted_rest() {
    if (!ok_) return *this;
    std::string text;
    append_quoted(text, r_.take_rest());
    field(text);
    return *this;
  }
  // caa_tag: a one-byte length, then the tag as it stands.
  RdataText& caa_tag() {
    std::uint8_t length = 0;
    std::span<const std::uint8_t> bytes;
    if (!ok_ || !(ok_ = r_.read_u8(length) && r_.read_bytes(length, bytes) && length > 0)) return *this;
    std::string text;
    append_escaped(text, bytes, " \"");
    field(text);
    return *this;
  }
  RdataText& hex_rest() {
    if (ok_ && r_.empty()) ok_ = false;
    if (!ok_) return *this;
    std::string text;
    append_upper_hex(text, r_.take_rest());
    field(text);
    return *this;
  }
  RdataText& base64_rest() {
    if (ok_ && r_.empty()) ok_ = false;
    if (ok_) field(common::base64_encode(r_.take_rest()));
    return *this;
  }
  // salt: RFC 5155 3.3, a one-byte length and hex, "-" when empty.
  RdataText& salt() {
    std::uint8_t length = 0;
    std::span<const std::uint8_t> bytes;
    if (!ok_ || !(ok_ = r_.read_u8(length) && r_.read_bytes(length, bytes))) return *this;
    std::string text;
    append_upper_hex(text, bytes);
    field(text.empty() ? "-" : text);
    return *this;
  }
  // hash: RFC 5155 3.3, a one-byte length and base32hex.
  RdataText& hash() {
    std::uint8_t length = 0;
    std::span<const std::uint8_t> bytes;
    if (!ok_ || !(ok_ = r_.read_u8(length) && r_.read_bytes(length, bytes) && length > 0)) return *this;
    std::string text;
    append_base32hex(text, bytes);
    field(text);
    return *this;
  }
  // type_bitmap_rest: RFC 4034 4.1.2, windows in increasing order, each of
  // 1 to 32 bytes; every set bit written as its type's mnemonic.
  RdataText& type_bitmap_rest() {
    int last_window = -1;
    while (ok_ && !r_.empty()) {
      std::uint8_t window = 0;
      std::uint8_t length = 0;
      std::span<const std::uint8_t> bits;
      if (!(ok_ = r_.read_u8(window) && r_.read_u8(length) && length >= 1 && length <= 32 &&
                  window > last_window && r_.read_bytes(length, bits)))
        break;
      last_window = window;
      for (std::size_t i = 0; i < bits.size(); ++i)
        for (int bit = 0; bit < 8; ++bit)
          if (bits[i] & (0x80 >> bit))
            field(record_type_name(static_cast<RecordType>(window * 256 + i * 8 + static_cast<std::size_t>(bit))));
    }
    return *this;
  }
  RdataText& address(std::size_t length) {
    std::span<const std::uint8_t> bytes;
    if (ok_ && (ok_ = static_cast<bool>(r_.read_bytes(length, bytes)))) field(address_text(bytes));
    return *this;
  }

  // finish: the text when every field fit and no byte is left.
  std::optional<std::string> finish() && {
    if (!ok_ || !r_.empty()) return std::nullopt;
    return std::move(out_);
  }

 private:
  void field(std::string_view text) {
    if (!out_.empty()) out_.push_back(' ');
    out_.append(text);
  }

  ByteReader r_;
  std::string out_;
  bool ok_ = true;
};

std::string svc_key_name(std::uint16_t key) {
  if (key < std::size(kTextSvcKeyNames)) return std::string(kTextSvcKeyNames[key]);
  return fmt::format("key{}", key);
}

// append_svc_value: RFC 9460 A, the value of one parameter after "=";
// false when it does not fit its key.
bool append_svc_value(std::string& out, const SvcParam& param) {
  ByteReader r(param.value);
  switch (param.key) {
    case 0: {  // mandatory
      if (r.empty() || r.remaining() % 2 != 0) return false;
      for (bool first = true; !r.empty(); first = false) {
        std::uint16_t key = 0;
        (void)r.read_u16(key);
        if (!first) out.push_back(',');
        out += svc_key_name(key);
      }
      return true;
    }
    case kTextSvcKeyAlpn: {
      if (r.empty()) return false;
      for (bool first = true; !r.empty(); first = false) {
        std::uint8_t length = 0;
        std::span<const std::uint8_t> id;
        if (!r.read_u8(length) || length == 0 || !r.read_bytes(length, id)) return false;
        if (!first) out.push_back(',');
        append_escaped(out, id, ",\" ");
      }
      return true;
    }
    case kTextSvcKeyPort: {
      std::uint16_t port = 0;
      if (!r.read_u16(port) || !r.empty()) return false;
      out += fmt::format("{}", port);
      return true;
    }
    case kTextSvcKeyIpv4Hint:
    case kTextSvcKeyIpv6Hint: {
      const std::size_t length = param.key == kTextSvcKeyIpv4Hint ? 4 : 16;
      if (r.empty() || r.remaining() % length != 0) return false;
      for (bool first = true; !r.empty(); first = false) {
        std::span<const std::uint8_t> bytes;
        (void)r.read_bytes(length, bytes);
        if (!first) out.push_back(',');
        out += address_text(bytes);
      }
      return true;
    }
    case kTextSvcKeyEch:
      if (r.empty()) return false;
      out += common::base64_encode(param.value);
      return true;
    default:
      out.push_back('"');
      append_escaped(out, param.value, "\"");
      out.push_back('"');
      return true;
  }
}

std::optional<std::string> svcb_text(std::span<const std::uint8_t> rdata) {
  auto data = parse_svcb(rdata);
  if (!data) return std::nullopt;
  std::string out = fmt::format("{} {}", data->priority, fully_qualified(data->target));
  for (const SvcParam& param : data->params) {
    out.push_back(' ');
    out += svc_key_name(param.key);
    if (param.key == kTextSvcKeyNoDefaultAlpn) {
      if (!param.value.empty()) return std::nullopt;
      continue;
    }
    if (param.value.empty() && param.key > kTextSvcKeyIpv6Hint) continue;
    out.push_back('=');
    if (!append_svc_value(out, param)) return std::nullopt;
  }
  return out;
}

std::optional<std::string> typed_text(std::uint16_t type, std::span<const std::uint8_t> rdata) {
  RdataText t(rdata);
  switch (type) {
    case 1: return std::move(t.address(4)).finish();                                  // A
    case 28: return std::move(t.address(16)).finish();                                 // AAAA
    case 2: case 3: case 4: case 5: case 7: case 8: case 9: case 12: case 39:          // NS .. DNAME
      return std::move(t.name()).finish();
    case 6: return std::move(t.name().name().u32().u32().u32().u32().u32()).finish();  // SOA
    case 13: return std::move(t.char_string().char_string()).finish();                 // HINFO
    case 14: case 17: return std::move(t.name().name()).finish();                      // MINFO, RP
    case 15: case 18: case 21: case 36: return std::move(t.u16().name()).finish();     // MX, AFSDB, RT, KX
    case 16: case 99: return std::move(t.char_strings_rest()).finish();                // TXT, SPF
    case 24: case 46:                                                                  // SIG, RRSIG
      return std::move(t.type().u8().u8().u32().time().time().u16().name().base64_rest()).finish();
    case 25: case 48: case 60: return std::move(t.u16().u8().u8().base64_rest()).finish();  // KEY, DNSKEY, CDNSKEY
    case 26: return std::move(t.u16().name().name()).finish();                         // PX
    case 33: return std::move(t.u16().u16().u16().name()).finish();                    // SRV
    case 35:                                                                           // NAPTR
      return std::move(t.u16().u16().char_string().char_string().char_string().name()).finish();
    case 37: return std::move(t.u16().u16().u8().base64_rest()).finish();              // CERT
    case 43: case 59: return std::move(t.u16().u8().u8().hex_rest()).finish();         // DS, CDS
    case 44: return std::move(t.u8().u8().hex_rest()).finish();                        // SSHFP
    case 47: return std::move(t.name().type_bitmap_rest()).finish();                   // NSEC
    case 50: return std::move(t.u8().u8().u16().salt().hash().type_bitmap_rest()).finish();  // NSEC3
    case 51: return std::move(t.u8().u8().u16().salt()).finish();                      // NSEC3PARAM
    case 52: case 53: return std::move(t.u8().u8().u8().hex_rest()).finish();          // TLSA, SMIMEA
    case 61: return std::move(t.base64_rest()).finish();                               // OPENPGPKEY
    case 62: return std::move(t.u32().u16().type_bitmap_rest()).finish();              // CSYNC
    case 64: case 65: return svcb_text(rdata);                                         // SVCB, HTTPS
    case 256: return std::move(t.u16().u16().quoted_rest()).finish();                  // URI
    case 257: return std::move(t.u8().caa_tag().quoted_rest()).finish();               // CAA
    default: return std::nullopt;
  }
}

}  // namespace

std::string record_data_text(const Record& record) {
  if (!record.rdata.empty())
    if (auto text = typed_text(static_cast<std::uint16_t>(record.rtype), record.rdata)) return std::move(*text);
  std::string out = fmt::format("\\# {}", record.rdata.size());
  if (!record.rdata.empty()) {
    out.push_back(' ');
    append_upper_hex(out, record.rdata);
  }
  return out;
}

}  // namespace vesk::dns
