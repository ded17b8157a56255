/*
 * Builds the errors of the mrs readers: each factory pairs a kind, for code to branch on, with a
 * finished text for people. Factories that concern a field take an MrsField and spell it through
 * fmt_mrs_field. The constructor is private, so a new sort of failure needs a factory here.
 */
#include "rules/mrs_error.hpp"

#include <fmt/format.h>

namespace vesk::rules {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new field without a name.
std::string_view fmt_mrs_field(MrsField f) noexcept {
  switch (f) {
    case MrsField::Header: return "header";
    case MrsField::StringLength: return "string length";
    case MrsField::StringEntry: return "string entry";
    case MrsField::Ipv4Address: return "ipv4 address";
    case MrsField::Ipv4Prefix: return "ipv4 prefix";
    case MrsField::Ipv6Address: return "ipv6 address";
    case MrsField::Ipv6Prefix: return "ipv6 prefix";
    case MrsField::DecompressedPayload: return "decompressed_payload";
    case MrsField::UpstreamMagic: return "upstream_magic";
    case MrsField::Behavior: return "behavior";
    case MrsField::Count: return "count";
    case MrsField::ExtraLen: return "extra_len";
    case MrsField::Extra: return "extra";
    case MrsField::IpcidrSetVersion: return "ipcidr_set_version";
    case MrsField::IpcidrSetRangesLen: return "ipcidr_set_ranges_len";
    case MrsField::IpcidrFrom: return "ipcidr_from";
    case MrsField::IpcidrTo: return "ipcidr_to";
    case MrsField::IpcidrSetOutput: return "ipcidr_set_output";
    case MrsField::DomainSetVersion: return "domain_set_version";
    case MrsField::DomainSetLeaves: return "domain_set_leaves";
    case MrsField::DomainSetLabelBitmap: return "domain_set_label_bitmap";
    case MrsField::DomainSetLabelsLen: return "domain_set_labels_len";
    case MrsField::DomainSetLabels: return "domain_set_labels";
    case MrsField::DomainSetTerminators: return "domain_set_terminators";
    case MrsField::DomainSetDepth: return "domain_set_depth";
    case MrsField::DomainSetOutput: return "domain_set_output";
    case MrsField::CategoryCount: return "category_count";
    case MrsField::CategoryNameLen: return "category_name_len";
    case MrsField::CategoryName: return "category_name";
    case MrsField::DomainCount: return "domain_count";
    case MrsField::DomainLen: return "domain_len";
    case MrsField::Domain: return "domain";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

// Input shorter than the four magic bytes gets this error too, not a truncation.
MrsError MrsError::wrong_format() {
  return {MrsErrorKind::WrongFormat,
          "mrs: wrong format (not an mrs file — first 4 bytes are not 'MRS!')"};
}
// fmt prints a std::uint8_t as a number, not a character. The expected 1 is part of the text and
// has to follow kVersion in mrs_reader.cpp.
MrsError MrsError::version(std::uint8_t v) {
  return {MrsErrorKind::Version, fmt::format("mrs: unsupported version {} (expected 1)", v)};
}
MrsError MrsError::type_tag(std::uint8_t t) {
  return {MrsErrorKind::TypeTag, fmt::format("mrs: unsupported type tag {}", t)};
}
// Serves two checks: an address tag other than 4 or 16, and a behavior byte out of range.
MrsError MrsError::behavior_value(std::uint64_t b) {
  return {MrsErrorKind::BehaviorValue, fmt::format("mrs: invalid behavior {}", b)};
}
MrsError MrsError::reserved_length(std::int64_t n) {
  return {MrsErrorKind::ReservedLength, fmt::format("mrs: invalid reserved length {}", n)};
}
// A file of 7 bytes with the right magic gives "truncated header at offset 4: need 6 bytes, have
// 3": `have` counts from the offset, not from the start.
MrsError MrsError::truncated(MrsField field, std::uint64_t offset, std::uint64_t need,
                             std::uint64_t have) {
  return {MrsErrorKind::Truncated,
          fmt::format("mrs: truncated {} at offset {}: need {} bytes, have {}", fmt_mrs_field(field),
                      offset, need, have)};
}
// read_lumbra reports content over the size cap through length_unsigned instead.
MrsError MrsError::decompression(std::string_view reason) {
  return {MrsErrorKind::Decompression, fmt::format("mrs: zstd decompression failed: {}", reason)};
}
MrsError MrsError::utf8(MrsField field, std::string_view reason) {
  return {MrsErrorKind::Utf8, fmt::format("mrs: invalid UTF-8 in {}: {}", fmt_mrs_field(field), reason)};
}
// This version byte sits inside the decoded content, apart from the one in the file header.
MrsError MrsError::domain_set_version(std::uint8_t v) {
  return {MrsErrorKind::DomainSetVersion, fmt::format("mrs: invalid domain-set version {}", v)};
}
MrsError MrsError::ip_set_version(std::uint8_t v) {
  return {MrsErrorKind::IpSetVersion, fmt::format("mrs: invalid ip-cidr-set version {}", v)};
}
// Signed, so that a count read as -1 prints as -1 and not as 18446744073709551615.
MrsError MrsError::length(MrsField field, std::int64_t value) {
  return {MrsErrorKind::Length,
          fmt::format("mrs: invalid length for {}: {}", fmt_mrs_field(field), value)};
}
// Gives the same kind as length, so only the text tells them apart; it also carries limits that
// were passed, such as too many members.
MrsError MrsError::length_unsigned(MrsField field, std::uint64_t value) {
  return {MrsErrorKind::Length,
          fmt::format("mrs: invalid length for {}: {}", fmt_mrs_field(field), value)};
}
// Both arguments have the same type, so swapping them compiles but reverses the message.
MrsError MrsError::mismatch(std::string_view configured, std::string_view file) {
  return {MrsErrorKind::Mismatch,
          fmt::format("mrs: behavior mismatch: config says {}, file says {}", configured, file)};
}

}  // namespace vesk::rules
