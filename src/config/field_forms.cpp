/*
 * Converts YAML values that may take more than one shape into optional results. The three public
 * readers share a pattern: an untagged null gives an empty optional, accepted shapes are
 * converted, and the rest, tagged values included, ends in an invalid-type error. Port lists go
 * further: append_element handles one list entry at a time and adds its ports to a shared vector,
 * whose size it first checks against the cap.
 */
#include "config/field_forms.hpp"

#include <fmt/format.h>

#include "common/unicode_text.hpp"
#include "config/yaml/scalar.hpp"

namespace vesk::config {
namespace {

// A port written as text: digits only after one optional "+", at most 65535.
std::optional<std::uint16_t> port_text(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // n is at most 65535 before this step, so it reaches 655359 at worst and cannot overflow 32
    // bits, however long the text. Leading zeros pass: "0080" is 80.
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(n);
}

ConfigError cap_error() {
  return ConfigError{fmt::format("port list expands beyond {} entries", kMaxPortListEntries)};
}

// The text of a number as the file wrote it, for "invalid port: {}".
std::string number_as_written(const yaml::Value& v) {
  // Falls back to formatting the value when it carries no source text.
  if (!v.text().empty()) return v.text();
  return v.is_int() ? yaml::format_int(v.as_int()) : describe_found(v);
}

ConfigResult<void> append_element(const yaml::Value& e, std::vector<std::uint16_t>& out) {
  if (e.has_tag() || !(e.is_int() || e.is_float() || e.is_string()))
    return std::unexpected(ConfigError{
        fmt::format("expected port number or range string, got: {}", describe_found(e, {}, true))});
  if (e.is_float()) return std::unexpected(ConfigError{fmt::format("invalid port: {}", number_as_written(e))});
  if (e.is_int()) {
    if (e.as_int() < 0 || e.as_int() > 65535)
      return std::unexpected(ConfigError{fmt::format("invalid port: {}", number_as_written(e))});
    if (out.size() >= kMaxPortListEntries) return std::unexpected(cap_error());
    out.push_back(static_cast<std::uint16_t>(e.as_int()));
    return {};
  }
  const std::string& s = e.as_string();
  // The first dash splits the text, so "-5" is a range with an empty start, not a negative port,
  // and "1-2-3" fails on its end "2-3".
  std::size_t dash = s.find('-');
  if (dash == std::string::npos) {
    auto port = port_text(common::trim_white_space(s));
    if (!port) return std::unexpected(ConfigError{fmt::format("invalid port: {}", s)});
    if (out.size() >= kMaxPortListEntries) return std::unexpected(cap_error());
    out.push_back(*port);
    return {};
  }
  std::string_view start_text = std::string_view(s).substr(0, dash);
  std::string_view end_text = std::string_view(s).substr(dash + 1);
  auto start = port_text(common::trim_white_space(start_text));
  if (!start) return std::unexpected(ConfigError{fmt::format("invalid port range start: \"{}\"", start_text)});
  auto end = port_text(common::trim_white_space(end_text));
  if (!end) return std::unexpected(ConfigError{fmt::format("invalid port range end: \"{}\"", end_text)});
  if (*start > *end) return std::unexpected(ConfigError{fmt::format("invalid port range: {}-{}", *start, *end)});
  // start <= end holds here, so the subtraction cannot wrap. Both ends count: 8080-8880 gives 801
  // ports. The cap is tested for the whole range before the first push.
  std::size_t count = std::size_t{*end} - *start + 1;
  if (out.size() + count > kMaxPortListEntries) return std::unexpected(cap_error());
  // The counter is 32 bits wide: a 16-bit one would wrap from 65535 to 0 and loop forever on a
  // range ending at 65535.
  for (std::uint32_t p = *start; p <= *end; ++p) out.push_back(static_cast<std::uint16_t>(p));
  return {};
}

}  // namespace

ConfigResult<std::optional<std::vector<std::uint16_t>>> parse_port_list(const yaml::Value& v) {
  if (v.is_null() && !v.has_tag()) return std::nullopt;
  if (v.has_tag() || !v.is_sequence()) return std::unexpected(invalid_type(v, kPortListExpected, {}, true));
  std::vector<std::uint16_t> out;
  // The first bad entry fails the list, and the ports gathered so far are dropped.
  for (const yaml::Value& e : v.items())
    if (auto r = append_element(e, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

ConfigResult<std::optional<std::string>> deserialize_expected_status(const yaml::Value& v) {
  if (v.is_null() && !v.has_tag()) return std::nullopt;
  if (!v.has_tag()) {
    if (v.is_int()) return yaml::format_int(v.as_int());
    if (v.is_string()) return v.as_string();
  }
  return std::unexpected(invalid_type(v, kExpectedStatusExpected, {}, true));
}

ConfigResult<std::optional<std::vector<std::string>>> deserialize_string_or_list(const yaml::Value& v) {
  if (v.is_null() && !v.has_tag()) return std::nullopt;
  if (!v.has_tag()) {
    if (v.is_string()) return std::vector<std::string>{v.as_string()};
    if (v.is_sequence()) {
      auto list = SeqForm<StringForm>::read(v, {});
      // An error inside a sequence is returned as read, not replaced by the type error below.
      if (!list) return std::unexpected(std::move(list.error()));
      return std::move(*list);
    }
  }
  return std::unexpected(invalid_type(v, kStringOrListExpected, {}, true));
}

}  // namespace vesk::config
