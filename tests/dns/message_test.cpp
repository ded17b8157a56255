/*
 * Runs the DNS message codec, the name parser and the SVCB parser against wire bytes written out
 * by hand and messages built in code. One server response serves three tests: it is decoded field
 * by field, encoded again and compared, and cut at each length to see the decoder refuse it. Bytes
 * come from a small hex reader, so a test can show the packet layout as text. The malformed and
 * name cases are tables whose rows run under a trace that names the failing row.
 */
#include "dns/message.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// hex turns "0a 0b ..." (spaces ignored) into bytes.
Bytes hex(std::string_view text) {
  Bytes out;
  // A negative hi means no digit is pending. For "5d" the 5 is held, then d completes the byte as
  // 5 << 4 | 13 = 93. Capital A to F are skipped like spaces, and an odd last digit is dropped, so
  // literals need lower-case digits in pairs.
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// The result of parse is dereferenced unchecked, so the text must be a valid name.
Name message_name(std::string_view text) { return *Name::parse(text); }

// A response as a server sends it: "www.Example.com" CNAME "example.com"
// (compressed into the question), an A and an MX answer, an SOA in the
// authority section, and an OPT record with DO and extended rcode bits.
const Bytes kResponse = hex(
    "beef 8580 0001 0003 0001 0001"
    "03 777777 07 4578616d706c65 03 636f6d 00 0001 0001"  // www.Example.com A IN
    "c00c 0005 0001 0000012c 0002 c010"                   // CNAME -> Example.com (pointer)
    "c010 0001 0001 0000012c 0004 5db8d822"               // Example.com A 93.184.216.34
    "c010 000f 0001 0000012c 0009 000a 04 6d61696c c010"  // MX 10 mail.Example.com
    "c010 0006 0001 00000e10 001b 02 6e73 c010 c010"      // SOA ns.Example.com Example.com
    "    00000001 00000002 00000003 00000004 00000005"
    "00 0029 1000 01 00 8000 0000");                      // OPT 4096, ext rcode 1, DO

TEST(DnsMessage, DecodesAServerResponse) {
  auto m = decode_message(kResponse);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  // The flags word 8580 is 8000 (QR) + 0400 (AA) + 0100 (RD) + 0080 (RA), which leaves opcode and
  // header rcode 0.
  EXPECT_EQ(m->header.id, 0xbeef);
  EXPECT_TRUE(m->header.qr);
  EXPECT_TRUE(m->header.aa);
  EXPECT_TRUE(m->header.rd);
  EXPECT_TRUE(m->header.ra);
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0].name.to_string(), "www.Example.com");
  ASSERT_EQ(m->answers.size(), 3u);
  // Pointer c010 means offset 16: 12 header bytes plus the 4 bytes of the "www" label. It lands on
  // "Example", so the capital E of the question comes back here.
  EXPECT_EQ(record_target(m->answers[0])->to_string(), "Example.com");
  EXPECT_EQ(record_ip(m->answers[1])->to_string(), "93.184.216.34");
  // MX data is stored with its name expanded: preference, then the name.
  EXPECT_EQ(m->answers[2].rdata, hex("000a 04 6d61696c 07 4578616d706c65 03 636f6d 00"));
  ASSERT_EQ(m->authorities.size(), 1u);
  // On the wire the SOA data is 27 bytes. Stored, both pointers are expanded to the 13 bytes of
  // Example.com: "ns" plus that name, the name again, then five 4-byte numbers, 49 in total.
  EXPECT_EQ(m->authorities[0].rdata.size(), (3 + 13) + 13 + 20u);
  // The header counts one additional record, but the OPT is moved into edns and does not stay in
  // the list.
  EXPECT_TRUE(m->additionals.empty());
  ASSERT_TRUE(m->edns.has_value());
  EXPECT_EQ(m->edns->udp_payload_size, 4096);
  EXPECT_TRUE(m->edns->dnssec_ok);
  EXPECT_EQ(m->edns->version, 0);
  // Extended rcode 1 over header rcode 0: 16, BADVERS.
  EXPECT_EQ(m->rcode(), Rcode::BADVERS);
}

TEST(DnsMessage, ReencodesCompressedAndDecodesTheSame) {
  auto m = decode_message(kResponse);
  ASSERT_TRUE(m.has_value());
  auto bytes = encode_message(*m);
  ASSERT_TRUE(bytes.has_value());
  // Compression is applied again (same names, same pointers).
  EXPECT_EQ(bytes->size(), kResponse.size());
  // An equal size does not prove equal content, so the new bytes are decoded and compared as a
  // whole message.
  auto again = decode_message(*bytes);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(*again, *m);
}

TEST(DnsMessage, CompressionKeepsCase) {
  Message m;
  m.header.id = 7;
  m.questions.push_back({message_name("Example.COM"), RecordType::A, RecordClass::IN});
  m.answers.push_back(address_record(message_name("example.com"), 60, common::IpAddr::v4(0x01020304)));
  m.answers.push_back(address_record(message_name("a.Example.COM"), 60, common::IpAddr::v4(0x01020305)));
  // The expected total is 74 bytes: header 12, question 17, first answer 27, second answer 18. The
  // 10 in each answer is type, class, TTL and data length.
  auto bytes = encode_message(m);
  ASSERT_TRUE(bytes.has_value());
  auto back = decode_message(*bytes);
  ASSERT_TRUE(back.has_value());
  // Name equality ignores case, so == would pass even if this name had been written as a pointer
  // to "Example.COM". same_bytes is what catches that.
  EXPECT_TRUE(back->answers[0].name.same_bytes(message_name("example.com")));
  EXPECT_TRUE(back->answers[1].name.same_bytes(message_name("a.Example.COM")));
  // "example.com" shares no suffix byte for byte with "Example.COM" and is
  // written whole; "a.Example.COM" is one label and a pointer.
  EXPECT_EQ(bytes->size(), 12 + (13 + 4) + (13 + 10 + 4) + (2 + 2 + 10 + 4));
}

TEST(DnsMessage, EveryTruncatedPrefixFails) {
  // The loop stops one short of the full size, because the whole message is valid. Any shorter
  // prefix lacks part of the header or of a record that the counts promise.
  for (std::size_t n = 0; n < kResponse.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(decode_message(std::span(kResponse).first(n)).has_value());
  }
}

TEST(DnsMessage, RejectsHostileMessages) {
  // A header with one question, so the bytes appended to it start at offset 12. There c00c points
  // at itself, c00e points ahead to offset 14, and "01 61 c00c" returns to its own label.
  const std::string q = "0001 0100 0001 0000 0000 0000";
  struct Case {
    const char* name;
    std::string bytes;
    DecodeErrorKind kind;
  };
  // A name of four 63-byte labels (256 bytes with the root) written as
  // one 63-byte label followed by pointers back to it.
  std::string label63 = "3f" + std::string(126, '6');
  // In the long-name case the first name takes 3 * 64 + 1 = 193 bytes and passes; the second puts
  // 64 more in front of it, giving 257. The two MX length cases differ in direction: one leaves a
  // byte unread inside its data, the other runs into bytes that exist in the packet but lie beyond
  // rdlength, hence RdataLength and not Truncated.
  const Case cases[] = {
      {"short header", "0001 0100 0001", DecodeErrorKind::ShortHeader},
      {"counts beyond the bytes", "0001 8100 0000 ffff ffff ffff 00", DecodeErrorKind::CountsTooLarge},
      {"pointer to itself", q + "c00c 0001 0001", DecodeErrorKind::BadPointer},
      {"forward pointer", q + "c00e 0001 0001 00", DecodeErrorKind::BadPointer},
      {"pointer loop through a label", q + "01 61 c00c 0001 0001", DecodeErrorKind::BadPointer},
      {"extended label type", q + "41 00 0001 0001", DecodeErrorKind::LabelType},
      {"label cut short", q + "09 6162 0000 0000", DecodeErrorKind::Truncated},
      {"name over 255 bytes",
       "0001 8100 0002 0000 0000 0000" + label63 + label63 + label63 + "00 0001 0001" + label63 + "c00c 0001 0001",
       DecodeErrorKind::NameTooLong},
      {"rdata shorter than its name", "0001 8100 0000 0001 0000 0000 00 0005 0001 00000000 0002 0161",
       DecodeErrorKind::Truncated},
      {"MX data longer than its fields", "0001 8100 0000 0001 0000 0000 00 000f 0001 00000000 0004 000a 00 ff",
       DecodeErrorKind::RdataLength},
      {"MX name past its data", "0001 8100 0000 0001 0000 0000 00 000f 0001 00000000 0003 000a 0161 00",
       DecodeErrorKind::RdataLength},
      {"rdlength past the end", "0001 8100 0000 0001 0000 0000 00 0001 0001 00000000 0004 0102",
       DecodeErrorKind::Truncated},
      {"OPT in the answers", "0001 8100 0000 0001 0000 0000 00 0029 1000 00000000 0000", DecodeErrorKind::Opt},
      {"two OPT records",
       "0001 8100 0000 0000 0000 0002 00 0029 1000 00000000 0000 00 0029 1000 00000000 0000",
       DecodeErrorKind::Opt},
      {"OPT with an owner name", "0001 8100 0000 0000 0000 0001 0161 00 0029 1000 00000000 0000",
       DecodeErrorKind::Opt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = decode_message(hex(c.bytes));
    ASSERT_FALSE(m.has_value());
    // Comparing the kind keeps a case from passing because the decoder tripped over something else
    // first.
    EXPECT_EQ(m.error().kind, c.kind) << m.error().text();
  }
}

TEST(DnsMessage, ExtendedRcodeNeedsEdns) {
  Message m;
  // The Edns must be there before set_rcode, which stores the upper bits in it: 16 splits into 16
  // & 15 = 0 for the header and 16 >> 4 = 1 for the OPT.
  m.edns = Edns{};
  m.set_rcode(Rcode::BADVERS);
  EXPECT_EQ(m.header.rcode, 0);
  EXPECT_EQ(m.edns->extended_rcode, 1);
  auto back = decode_message(*encode_message(m));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->rcode(), Rcode::BADVERS);
  EXPECT_EQ(rcode_name(Rcode::BADVERS), "BADVERS");
}

TEST(DnsMessage, EncodeRefusesDataThatDoesNotFitItsType) {
  Message m;
  Record bad;
  bad.rtype = RecordType::CNAME;
  bad.rdata = hex("05 6162");  // a label cut short
  m.answers.push_back(bad);
  EXPECT_EQ(encode_message(m).error(), EncodeError::BadRdata);
  // Zero bytes read as a run of empty TXT strings, so the content is well formed and the length
  // alone is at fault: 70000 exceeds the 65535 that a 16-bit rdlength can hold.
  m.answers[0].rtype = RecordType::TXT;
  m.answers[0].rdata.assign(70000, 0);
  EXPECT_EQ(encode_message(m).error(), EncodeError::RdataTooLong);
}

TEST(DnsMessage, Mnemonics) {
  EXPECT_EQ(rcode_name(Rcode::NoError), "NoError");
  EXPECT_EQ(rcode_name(Rcode::NXDomain), "NXDomain");
  EXPECT_EQ(rcode_name(static_cast<Rcode>(23)), "Unknown(23)");
  EXPECT_EQ(record_type_name(RecordType::HTTPS), "HTTPS");
  EXPECT_EQ(record_type_name(static_cast<RecordType>(65280)), "TYPE65280");
  EXPECT_EQ(parse_record_type("aaaa"), RecordType::AAAA);
  EXPECT_EQ(parse_record_type("TYPE65280"), static_cast<RecordType>(65280));
  // Type numbers are 16 bits wide, so 65536 is refused, not wrapped to 0.
  EXPECT_EQ(parse_record_type("TYPE65536"), std::nullopt);
  EXPECT_EQ(parse_record_type("BOGUS"), std::nullopt);
  EXPECT_EQ(record_class_name(static_cast<RecordClass>(9)), "CLASS9");
}

TEST(DnsName, ParseAndDisplay) {
  struct Case {
    const char* text;
    std::optional<std::string> shown;  // none: parse fails
  };
  // The table below keeps c_str() pointers into these strings, so they must outlive it.
  const std::string l63(63, 'a');
  const std::string l64(64, 'a');
  // 3 x 63 + 61 = 250 label bytes + 4 length bytes + root = 255.
  const std::string max_name = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"example.com.", "example.com"},
      {"Example.COM", "Example.COM"},
      {"a\\.b.c", "a\\.b.c"},
      {"a\\032b", "a\\032b"},
      {"a\\010b", "a\\010b"},  // a line feed stays escaped, so a name cannot break a log line
      {"\\255", "\\255"},
      {"\\256", std::nullopt},
      {"a\\", std::nullopt},
      {"a..b", std::nullopt},
      {".a", std::nullopt},
      {l63.c_str(), l63},
      {l64.c_str(), std::nullopt},
      {max_name.c_str(), max_name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto n = Name::parse(c.text);
    ASSERT_EQ(n.has_value(), c.shown.has_value());
    if (!n) continue;
    EXPECT_EQ(n->to_string(), *c.shown);
    // The displayed text must itself parse, and to the same bytes, so escapes such as \032
    // (decimal, a space) survive a round trip.
    EXPECT_TRUE(Name::parse(n->to_string())->same_bytes(*n));
  }
  // The last label grows from 61 to 62 bytes and is still legal; it is the total, now 256, that
  // breaks the limit.
  EXPECT_EQ(Name::parse(max_name + "b").error(), NameError::NameTooLong);
  EXPECT_EQ(message_name("WWW.example.COM"), message_name("www.EXAMPLE.com"));
  // Names that compare equal must hash equally, or lookups in hashed containers would miss them.
  EXPECT_EQ(std::hash<Name>{}(message_name("WWW.example.COM")), std::hash<Name>{}(message_name("www.EXAMPLE.com")));
  EXPECT_FALSE(message_name("www.example.com") == message_name("www.example.org"));
}

TEST(DnsSvcb, ParametersStayKeyValueLists) {
  // HTTPS 1 . alpn=h2,h3 ipv4hint=192.0.2.1
  const Bytes data = hex("0001 00 0001 0006 02 6832 02 6833 0004 0004 c0000201");
  auto s = parse_svcb(data);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->priority, 1);
  EXPECT_TRUE(s->target.is_root());
  ASSERT_EQ(s->params.size(), 2u);
  EXPECT_EQ(s->params[0].key, 1);
  // The value is kept raw, with the length bytes inside the alpn list, which lets encode_svcb give
  // back the exact input.
  EXPECT_EQ(s->params[0].value, hex("02 6832 02 6833"));
  EXPECT_EQ(s->params[1].key, 4);
  EXPECT_EQ(*encode_svcb(*s), data);
  // A cut parameter, and a compressed target (not allowed in SVCB).
  EXPECT_FALSE(parse_svcb(hex("0001 00 0001 0006 02 6832")).has_value());
  EXPECT_FALSE(parse_svcb(hex("0001 c000")).has_value());
}

}  // namespace
}  // namespace vesk::dns
