// The bytes the local DNS server reads and writes itself, without the full
// message codec: the one question of a query, and the six responses it
// builds from the query's own bytes (header, question copied as received,
// one address record, the fixed OPT echo).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip_addr.hpp"

namespace vesk::dns {

inline constexpr std::size_t kDnsHeaderLen = 12;
// The fixed OPT record appended when the query had additional records: root
// name, TYPE 41, UDP payload 512, extended rcode, version and flags 0, no data.
inline constexpr std::size_t kOptEchoLen = 11;

// PacketHead: the header fields the server decides on.
struct PacketHead {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::uint16_t qdcount = 0;
  std::uint16_t ancount = 0;
  std::uint16_t nscount = 0;
  std::uint16_t arcount = 0;

  bool is_response() const noexcept { return (flags & 0x8000) != 0; }
  // has_opcode: a nonzero opcode (the flags word is 0x0800 or more).
  bool has_opcode() const noexcept { return flags >= 0x0800; }
};
// read_packet_head: none when `packet` is shorter than a header.
std::optional<PacketHead> read_packet_head(std::span<const std::uint8_t> packet) noexcept;

enum class QuestionError : std::uint8_t {
  Pointer,             // "DNS question label uses pointer/extended encoding"
  LabelTruncated,      // "DNS label truncated"
  Truncated,           // "DNS question truncated"
  TypeClassTruncated,  // "DNS question type/class truncated"
};
std::string_view question_error_text(QuestionError e) noexcept;

struct ParsedQuestion {
  // The labels joined with "." (invalid UTF-8 replaced); "" for the root.
  std::string name;
  std::uint16_t qtype = 0;
  // The encoded name plus type and class.
  std::size_t length = 0;
};

// parse_question reads the question at the start of `bytes` (the packet
// after its header). No compression: a query has nothing to point back to.
std::expected<ParsedQuestion, QuestionError> parse_question(std::span<const std::uint8_t> bytes);

// question_class: the class of the question of `question_len` bytes that
// starts at offset 12 of `packet`.
std::uint16_t question_class(std::span<const std::uint8_t> packet, std::size_t question_len) noexcept;

// Response builders. `query` is the whole query packet (at least 12 bytes);
// `question_len` the length parse_question gave. Each response carries the
// query's ID and flags QR | opcode | RD, RA | CD | rcode, and the OPT echo
// when the query's ARCOUNT is not zero.
std::vector<std::uint8_t> build_notimp(std::span<const std::uint8_t> query);
std::vector<std::uint8_t> build_formerr(std::span<const std::uint8_t> query);
std::vector<std::uint8_t> build_nxdomain(std::span<const std::uint8_t> query, std::size_t question_len);
std::vector<std::uint8_t> build_nodata(std::span<const std::uint8_t> query, std::size_t question_len);
std::vector<std::uint8_t> build_servfail(std::span<const std::uint8_t> query, std::size_t question_len);
// build_answer: one record named by a pointer to the question, of the
// query's type, class IN, with `address` (4 or 16 bytes of data).
std::vector<std::uint8_t> build_answer(std::span<const std::uint8_t> query, std::size_t question_len,
                                       const common::IpAddr& address, std::uint32_t ttl);

// answer_ttl_seconds: whole seconds, 0 raised to 1, capped at 2^32 - 1.
std::uint32_t answer_ttl_seconds(std::chrono::nanoseconds ttl) noexcept;

}  // namespace vesk::dns
