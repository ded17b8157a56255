/*
 * Checks the DNS server's wire helpers byte by byte: the reply builders, the question parser and
 * the conversion of a lifetime to a TTL. Queries are assembled by hand, passed to a builder and
 * compared with a complete literal message, so a single wrong flag bit or count fails. Each test
 * is a table of independent cases that share only constant inputs.
 */
#include "dns/server_wire.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "dns/dns_query_bytes.hpp"

namespace vesk::dns {
namespace {

using dnsq::Bytes;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// "Ex.com" A IN, as the client wrote it.
const Bytes kQuestion = {2, 'E', 'x', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
// Same name with type 28, AAAA. It is as long as the A question, so one question length serves
// both.
const Bytes kAaaaQuestion = {2, 'E', 'x', 3, 'c', 'o', 'm', 0, 0, 28, 0, 1};
// An OPT record: root name, type 0x29 (41), a UDP payload size of 0x0200 (512), then a zero TTL
// field and zero data length.
const Bytes kOptEcho = {0, 0, 0x29, 0x02, 0x00, 0, 0, 0, 0, 0, 0};

// A query with ID abcd, flags byte 1 = `hi` and byte 2 = `lo`, ARCOUNT `ar`.
Bytes query_with(std::uint8_t hi, std::uint8_t lo, std::uint8_t ar, const Bytes& question) {
  // The header is the ID, two flag bytes and four 16-bit counts. Any nonzero ar appends exactly
  // one OPT record, so pass 0 or 1 to keep the count true.
  Bytes b = {0xab, 0xcd, hi, lo, 0, 1, 0, 0, 0, 0, 0, ar};
  b.insert(b.end(), question.begin(), question.end());
  const Bytes opt = dnsq::opt_record();
  if (ar != 0) b.insert(b.end(), opt.begin(), opt.end());
  return b;
}

TEST(ServerWire, BuildersWriteTheExactBytes) {
  // Query flags: RD, AD and CD set; AD must not survive, CD and RD must.
  const Bytes q = query_with(0x01, 0x30, 0, kQuestion);
  const Bytes q_opt = query_with(0x01, 0x30, 1, kQuestion);
  // Opcode 1 with AA and TC set in the query: opcode and RD stay, AA and TC go.
  const Bytes q_iquery = query_with(0x0f, 0x00, 0, kQuestion);
  const Bytes q6 = query_with(0x01, 0x00, 0, kAaaaQuestion);
  const std::size_t qlen = kQuestion.size();

  struct Case {
    const char* name;
    Bytes got;
    Bytes want;
  };
  // Flags for the first row: 0x81 is QR (0x80) plus the copied RD (0x01), and 0x94 is RA (0x80),
  // the copied CD (0x10) and rcode 4. In the second, 0x0f loses AA (0x04) and TC (0x02), leaving
  // opcode 0x08 and RD, so 0x89. The notimp and formerr replies omit the question and set its
  // count to 0. In answers, 0xc0 0x0c is a compression pointer to offset 12, where the question's
  // name starts right after the header.
  const Case cases[] = {
      {"notimp", build_notimp(q), {0xab, 0xcd, 0x81, 0x94, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"notimp keeps the opcode", build_notimp(q_iquery), {0xab, 0xcd, 0x89, 0x84, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"formerr", build_formerr(q), {0xab, 0xcd, 0x81, 0x91, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"formerr echoes OPT", build_formerr(q_opt),
       cat({{0xab, 0xcd, 0x81, 0x91, 0, 0, 0, 0, 0, 0, 0, 1}, kOptEcho})},
      {"nxdomain", build_nxdomain(q, qlen), cat({{0xab, 0xcd, 0x81, 0x93, 0, 1, 0, 0, 0, 0, 0, 0}, kQuestion})},
      {"nodata", build_nodata(q, qlen), cat({{0xab, 0xcd, 0x81, 0x90, 0, 1, 0, 0, 0, 0, 0, 0}, kQuestion})},
      {"servfail", build_servfail(q, qlen), cat({{0xab, 0xcd, 0x81, 0x92, 0, 1, 0, 0, 0, 0, 0, 0}, kQuestion})},
      {"servfail echoes OPT", build_servfail(q_opt, qlen),
       cat({{0xab, 0xcd, 0x81, 0x92, 0, 1, 0, 0, 0, 0, 0, 1}, kQuestion, kOptEcho})},
      {"answer A", build_answer(q, qlen, dnsq::ip("198.18.0.4"), 1),
       cat({{0xab, 0xcd, 0x81, 0x90, 0, 1, 0, 1, 0, 0, 0, 0},
            kQuestion,
            {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 198, 18, 0, 4}})},
      {"answer A echoes OPT", build_answer(q_opt, qlen, dnsq::ip("10.0.0.1"), 0xfffffffe),
       cat({{0xab, 0xcd, 0x81, 0x90, 0, 1, 0, 1, 0, 0, 0, 1},
            kQuestion,
            {0xc0, 0x0c, 0, 1, 0, 1, 0xff, 0xff, 0xff, 0xfe, 0, 4, 10, 0, 0, 1},
            kOptEcho})},
      {"answer AAAA", build_answer(q6, qlen, dnsq::ip("2001:db8::1"), 60),
       cat({{0xab, 0xcd, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0},
            kAaaaQuestion,
            {0xc0, 0x0c, 0, 28, 0, 1, 0, 0, 0, 60, 0, 16, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
             1}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// The length covers the name as sent plus four bytes of type and class: 3 + 4 = 7 for "a", with
// trailing bytes left out. A replaced 0xff grows to three bytes in the name but still counts as
// one in the length. Length bytes 0xc0 and 0x40 are refused because of their top two bits.
TEST(ServerWire, ParseQuestion) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string want_name;
    std::uint16_t want_type;
    std::size_t want_len;
    std::optional<QuestionError> error;
  };
  const Case cases[] = {
      {"case kept", kQuestion, "Ex.com", 1, 12, {}},
      {"root", {0, 0, 2, 0, 1}, "", 2, 5, {}},
      {"trailing bytes ignored", {1, 'a', 0, 0, 15, 0, 1, 9, 9}, "a", 15, 7, {}},
      {"invalid UTF-8 replaced", {2, 'a', 0xff, 0, 0, 1, 0, 1}, "a\xEF\xBF\xBD", 1, 8, {}},
      {"compression pointer", {0xc0, 0x0c, 0, 1, 0, 1}, "", 0, 0, QuestionError::Pointer},
      {"extended label", {0x40, 'a'}, "", 0, 0, QuestionError::Pointer},
      {"label past the end", {5, 'a', 'b'}, "", 0, 0, QuestionError::LabelTruncated},
      {"no terminating zero", {1, 'a'}, "", 0, 0, QuestionError::Truncated},
      {"empty", {}, "", 0, 0, QuestionError::Truncated},
      {"type and class cut", {1, 'a', 0, 0, 1, 0}, "", 0, 0, QuestionError::TypeClassTruncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_question(c.bytes);
    // Rows that expect an error check only its kind; their name, type and length are placeholders.
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(got) << question_error_text(got.error());
    EXPECT_EQ(got->name, c.want_name);
    EXPECT_EQ(got->qtype, c.want_type);
    EXPECT_EQ(got->length, c.want_len);
  }
  EXPECT_EQ(question_error_text(QuestionError::Pointer), "DNS question label uses pointer/extended encoding");
}

// Fractions are cut off, not rounded, so 1900 ms gives 1. Zero and negative lifetimes are raised
// to 1, and 2^33 seconds, too large for the 32-bit field, becomes its maximum.
TEST(ServerWire, AnswerTtlIsWholeSecondsAtLeastOneAndCapped) {
  using namespace std::chrono;
  struct Case {
    nanoseconds ttl;
    std::uint32_t want;
  };
  const Case cases[] = {
      {nanoseconds(0), 1},
      {milliseconds(400), 1},
      {milliseconds(1900), 1},
      {seconds(60), 60},
      {seconds(std::numeric_limits<std::uint32_t>::max()), std::numeric_limits<std::uint32_t>::max()},
      {seconds(std::int64_t{1} << 33), std::numeric_limits<std::uint32_t>::max()},
      {nanoseconds(-5), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(answer_ttl_seconds(c.ttl), c.want) << c.ttl.count();
}

}  // namespace
}  // namespace vesk::dns
