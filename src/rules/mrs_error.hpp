// MrsError: every failure of the ".mrs" readers (rule sets and the geosite
// database), with its fixed text. Field names in truncation, UTF-8 and
// length errors come from MrsField, so all texts live in mrs_error.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::rules {

enum class MrsField : std::uint8_t {
  Header,
  StringLength,
  StringEntry,
  Ipv4Address,
  Ipv4Prefix,
  Ipv6Address,
  Ipv6Prefix,
  DecompressedPayload,
  UpstreamMagic,
  Behavior,
  Count,
  ExtraLen,
  Extra,
  IpcidrSetVersion,
  IpcidrSetRangesLen,
  IpcidrFrom,
  IpcidrTo,
  IpcidrSetOutput,
  DomainSetVersion,
  DomainSetLeaves,
  DomainSetLabelBitmap,
  DomainSetLabelsLen,
  DomainSetLabels,
  DomainSetTerminators,
  DomainSetDepth,
  DomainSetOutput,
  // The geosite.mrs body.
  CategoryCount,
  CategoryNameLen,
  CategoryName,
  DomainCount,
  DomainLen,
  Domain,
};

std::string_view fmt_mrs_field(MrsField f) noexcept;

enum class MrsErrorKind : std::uint8_t {
  WrongFormat,
  Version,
  TypeTag,
  BehaviorValue,
  ReservedLength,
  Truncated,
  Decompression,
  Utf8,
  DomainSetVersion,
  IpSetVersion,
  Length,
  Mismatch,
};

class MrsError {
 public:
  static MrsError wrong_format();
  static MrsError version(std::uint8_t v);
  static MrsError type_tag(std::uint8_t t);
  static MrsError behavior_value(std::uint64_t b);
  static MrsError reserved_length(std::int64_t n);
  static MrsError truncated(MrsField field, std::uint64_t offset, std::uint64_t need,
                            std::uint64_t have);
  static MrsError decompression(std::string_view reason);
  static MrsError utf8(MrsField field, std::string_view reason);
  static MrsError domain_set_version(std::uint8_t v);
  static MrsError ip_set_version(std::uint8_t v);
  // `value` is rendered as written (signed counts stay signed).
  static MrsError length(MrsField field, std::int64_t value);
  static MrsError length_unsigned(MrsField field, std::uint64_t value);
  static MrsError mismatch(std::string_view configured, std::string_view file);

  MrsErrorKind kind() const noexcept { return kind_; }
  // The full text, "mrs: ..." .
  const std::string& text() const noexcept { return text_; }

 private:
  MrsError(MrsErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  MrsErrorKind kind_;
  std::string text_;
};

}  // namespace vesk::rules
