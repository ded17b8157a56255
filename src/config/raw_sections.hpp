// The section records nested in RawConfig and the either forms they use. Each
// record is read by the rules of record_reader.hpp under its own name, so a
// wrong shape already reports "expected struct RawDns" and the like; the
// records gain their keys as their sections are built.
#pragma once

#include <span>
#include <string_view>

#include "config/record_reader.hpp"

namespace vesk::config {

// Declares an empty record and its schema.
#define VESK_EMPTY_RAW_RECORD(Name)                                         \
  struct Name {                                                            \
    bool operator==(const Name&) const = default;                          \
  };                                                                       \
  template <>                                                              \
  struct RecordSchema<Name> {                                              \
    static constexpr std::string_view kName = #Name;                       \
    static std::span<const FieldSpec<Name>> fields() { return {}; }        \
  }

VESK_EMPTY_RAW_RECORD(RawDns);
VESK_EMPTY_RAW_RECORD(RawFallbackFilter);
VESK_EMPTY_RAW_RECORD(RawTun);
VESK_EMPTY_RAW_RECORD(RawListener);
VESK_EMPTY_RAW_RECORD(RawSimpleObfs);
VESK_EMPTY_RAW_RECORD(RawSniffer);
VESK_EMPTY_RAW_RECORD(RawSniffProtocol);
VESK_EMPTY_RAW_RECORD(RawGeoDataConfig);
VESK_EMPTY_RAW_RECORD(RawGeoDataUrls);
VESK_EMPTY_RAW_RECORD(RawProxyGroup);
VESK_EMPTY_RAW_RECORD(RawProxyProvider);
VESK_EMPTY_RAW_RECORD(RawHealthCheck);
VESK_EMPTY_RAW_RECORD(RawRuleProvider);
VESK_EMPTY_RAW_RECORD(RawSubscription);

#undef VESK_EMPTY_RAW_RECORD

// The value of one "hosts" entry: one address or alias, or a list of
// addresses.
struct HostsValue : StringOrStrings {
  static constexpr std::string_view kFormName = "HostsValue";
};

// The value of one "nameserver-policy" entry: one nameserver URL or a list.
struct RawNspValue : StringOrStrings {
  static constexpr std::string_view kFormName = "RawNspValue";
};

}  // namespace vesk::config
