// record_data_text over hand-built record data: each type's form, the
// escapes, and the fall-back to the generic form for data that does not fit.
#include <gtest/gtest.h>

#include "dns/message.hpp"
#include "support/hex_bytes.hpp"

namespace vesk::dns {
namespace {

// One row gives a type number and raw record data, and the exact text they must produce; the name
// only labels a failure.
struct RecordTextCase {
  const char* name;
  // A plain number that the loop casts, so a row can also use a type with no text form, such as
  // 65400.
  std::uint16_t type;
  // Two hex digits a byte. Adjacent literals join into one string, so rows are split where fields
  // begin: "000a" and MAIL_EXAMPLE make 2 + 14 = 16 bytes, and one stray byte gives the 17 of the
  // left-over row.
  const char* hex;  // the record data
  const char* text;
};

// Wire names used below: "mail.example" and "a.example".
#define MAIL_EXAMPLE "046d61696c076578616d706c6500"
// Each label follows its length byte and 00 ends the name, 11 bytes here. It has to be a macro,
// because only literals can be joined with their neighbours.
#define A_EXAMPLE "0161076578616d706c6500"

// In the NSEC bitmap row, window 0 has six bytes: 40 sets bit 1 (A), 01 in the second byte sets
// bit 15 (MX), and 03 in the sixth sets 46 and 47. Window 4 has 27 bytes, the last being 20, so
// its type is 4 * 256 + 26 * 8 + 2 = 1234.
const RecordTextCase kRecordTextCases[] = {
    {"A", 1, "01020304", "1.2.3.4"},
    {"AAAA", 28, "20010db8000000000000000000000001", "2001:db8::1"},
    {"A of the wrong length", 1, "010203", "\\# 3 010203"},
    {"CNAME", 5, MAIL_EXAMPLE, "mail.example."},
    {"NS of the root", 2, "00", "."},
    {"PTR with a dot inside a label", 12, "03612e62076578616d706c6500", "a\\.b.example."},
    {"MX", 15, "000a" MAIL_EXAMPLE, "10 mail.example."},
    {"MX with a byte left over", 15, "000a" MAIL_EXAMPLE "00", "\\# 17 000A046D61696C076578616D706C650000"},
    {"MX with a compression pointer", 15, "000ac00c", "\\# 4 000AC00C"},
    {"SOA", 6, MAIL_EXAMPLE A_EXAMPLE "0000000100000e100000038400093a8000000e10",
     "mail.example. a.example. 1 3600 900 604800 3600"},
    {"TXT of two strings with escapes", 16, "0b68656c6c6f20776f726c6405782279" "5c07",
     "\"hello world\" \"x\\\"y\\\\\\007\""},
    {"TXT of one empty string", 16, "00", "\"\""},
    {"TXT with a cut string", 16, "0561", "\\# 2 0561"},
    {"TXT without data", 16, "", "\\# 0"},
    {"HINFO", 13, "03504333054c696e7578", "\"PC3\" \"Linux\""},
    {"SRV", 33, "0000000513c4" MAIL_EXAMPLE, "0 5 5060 mail.example."},
    {"NAPTR", 35, "0064000a0155074532552b7369700000", "100 10 \"U\" \"E2U+sip\" \"\" ."},
    {"CAA", 257, "000569737375656c657473656e63727970742e6f7267", "0 issue \"letsencrypt.org\""},
    {"CAA without a tag", 257, "0000", "\\# 2 0000"},
    {"SSHFP", 44, "0201123456789abcdef0", "2 1 123456789ABCDEF0"},
    {"TLSA", 52, "030101abcdef", "3 1 1 ABCDEF"},
    {"DS", 43, "ec4508022b1c", "60485 8 2 2B1C"},
    {"DNSKEY", 48, "0101030868656c6c6f", "257 3 8 aGVsbG8="},
    {"RRSIG", 46, "0001080200000e10" "5f5e1000" "5f3b7980" "ec45" A_EXAMPLE "68656c6c6f",
     "A 8 2 3600 20200913122640 20200818064728 60485 a.example. aGVsbG8="},
    {"NSEC with its bitmap", 47, A_EXAMPLE "0006400100000003" "041b" "0000000000000000000000000000000000000000000000000000" "20",
     "a.example. A MX RRSIG NSEC TYPE1234"},
    {"NSEC with windows out of order", 47, A_EXAMPLE "040140000140", "\\# 17 0161076578616D706C6500040140000140"},
    {"NSEC3PARAM without salt", 51, "0100000c00", "1 0 12 -"},
    {"NSEC3", 50, "0101000c04aabbccdd" "0514" "8e" "3b" "cc" "d1" "0001" "40",
     "1 1 12 AABBCCDD 2i73nj6h A"},
    {"HTTPS as dnsmasq serves it", 65, "000100000100060268320268330004000401020304", "1 . alpn=h2,h3 ipv4hint=1.2.3.4"},
    {"HTTPS in alias form", 65, "0000" MAIL_EXAMPLE, "0 mail.example."},
    {"SVCB with every named key", 64,
     "0010" A_EXAMPLE "0000000400010003" "0001000302683300020000" "0003000201bb" "0005000268" "69"
     "000600102001" "0db8000000000000000000000001" "fde80000",
     "16 a.example. mandatory=alpn,port alpn=h3 no-default-alpn port=443 ech=aGk= ipv6hint=2001:db8::1 key65000"},
    {"SVCB alpn with a comma escaped", 64, "00010000010004036132" "2c", "1 . alpn=a2\\,"},
    {"SVCB port of the wrong length", 64, "00010000030001" "01", "\\# 8 0001000003000101"},
    {"type without a text form", 65400, "0a0b", "\\# 2 0A0B"},
    {"NULL", 10, "", "\\# 0"},
};

#undef MAIL_EXAMPLE
#undef A_EXAMPLE

// EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row.
TEST(RecordDataText, Table) {
  for (const auto& c : kRecordTextCases) {
    SCOPED_TRACE(c.name);
    // Only type and data are filled in; the owner name, class and TTL stay as constructed and play
    // no part in the expected text.
    Record r;
    r.rtype = static_cast<RecordType>(c.type);
    r.rdata = test::from_hex(c.hex);
    EXPECT_EQ(record_data_text(r), c.text);
  }
}

}  // namespace
}  // namespace vesk::dns
