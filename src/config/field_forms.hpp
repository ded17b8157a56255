// Value forms that need a reader of their own: the sniffer's port list, the
// expected-status value of health checks and the one-string-or-list value of
// "exclude-type". Each reads the value as written, tags included: a tagged
// value is "enum" in their invalid-type errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/yaml/value.hpp"
#include "config/config_error.hpp"
#include "config/record_reader.hpp"

namespace vesk::config {

// Bound on a port list, counted in ports after ranges are expanded: the whole
// port space, so that 0-65535 fits and nothing can multiply it further.
inline constexpr std::size_t kMaxPortListEntries = 65536;

inline constexpr std::string_view kPortListExpected =
    "a list of ports or port ranges (e.g. [80, \"8080-8880\"])";
inline constexpr std::string_view kExpectedStatusExpected =
    "an HTTP status code (integer) or status-range string";
inline constexpr std::string_view kStringOrListExpected = "a string or list of strings";

// parse_port_list reads "ports": null is no list; a sequence of integers and
// "a-b" strings gives the ports in order, ranges expanded in place and
// duplicates kept.
ConfigResult<std::optional<std::vector<std::uint16_t>>> parse_port_list(const yaml::Value& v);

// deserialize_expected_status: null is absent; an integer becomes its decimal
// text; a string is kept unchanged.
ConfigResult<std::optional<std::string>> deserialize_expected_status(const yaml::Value& v);

// deserialize_string_or_list: null is absent; one string is a list of one.
ConfigResult<std::optional<std::vector<std::string>>> deserialize_string_or_list(const yaml::Value& v);

// The same readers as field forms. The record reader turns an untagged null
// into an absent field before they run; a tagged one reaches them.
struct PortListForm {
  using value_type = std::optional<std::vector<std::uint16_t>>;
  static constexpr bool kSeesTags = true;
  static ConfigResult<value_type> read(const yaml::Value& v, ReadOptions) { return parse_port_list(v); }
};

struct ExpectedStatusForm {
  using value_type = std::optional<std::string>;
  static constexpr bool kSeesTags = true;
  static ConfigResult<value_type> read(const yaml::Value& v, ReadOptions) {
    return deserialize_expected_status(v);
  }
};

struct StringOrListForm {
  using value_type = std::optional<std::vector<std::string>>;
  static constexpr bool kSeesTags = true;
  static ConfigResult<value_type> read(const yaml::Value& v, ReadOptions) {
    return deserialize_string_or_list(v);
  }
};

}  // namespace vesk::config
