/*
 * Reads single keys of an untyped YAML mapping leniently: a missing key, a value of the wrong kind
 * and a parent that is not a mapping all give the same empty result. Lookups go through
 * entry_value, and the typed readers add their kind check on top. Callers that must tell absent
 * from wrong use entry_value directly and describe the value with render_got, which flags
 * credentials by their key.
 */
#include "config/outbound/yaml_read.hpp"

#include <array>
#include <limits>

#include "config/record_reader.hpp"

namespace vesk::config {

namespace {

// Key fragments that mark a credential; matched ignoring ASCII case anywhere
// in the key, so "obfs-password" and "private-key-passphrase" count too.
constexpr std::array<std::string_view, 9> kSecretFragments = {
    "password", "passwd", "passphrase", "uuid", "psk", "secret", "token", "private-key", "pre-shared-key"};
// Keys that are credentials as a whole word only ("auth" inside "authority"
// is not one).
constexpr std::array<std::string_view, 3> kSecretKeys = {"auth", "auth-str", "auth_str"};

std::string yaml_read_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

const yaml::Value* entry_value(const yaml::Value& map, std::string_view key) {
  // Lets callers pass any value without checking its kind first.
  if (!map.is_mapping()) return nullptr;
  return map.find(key);
}

std::optional<std::string> read_text(const yaml::Value& map, std::string_view key) {
  const yaml::Value* v = entry_value(map, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::optional<std::uint64_t> as_uint(const yaml::Value& v) {
  if (!v.is_int()) return std::nullopt;
  const yaml::Int i = v.as_int();
  // yaml::Int must be signed and wider than 64 bits. In a signed 64-bit type the limit would
  // convert to -1 and every value would be refused.
  if (i < 0 || i > static_cast<yaml::Int>(std::numeric_limits<std::uint64_t>::max())) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

std::optional<std::uint64_t> read_uint(const yaml::Value& map, std::string_view key) {
  const yaml::Value* v = entry_value(map, key);
  return v == nullptr ? std::nullopt : as_uint(*v);
}

bool read_flag(const yaml::Value& map, std::string_view key) {
  const yaml::Value* v = entry_value(map, key);
  // Only a real boolean true counts; the text "true" and the number 1 read as false.
  return v != nullptr && v->is_bool() && v->as_bool();
}

const yaml::Value* read_mapping(const yaml::Value& map, std::string_view key) {
  const yaml::Value* v = entry_value(map, key);
  return v != nullptr && v->is_mapping() ? v : nullptr;
}

const yaml::Value* read_list(const yaml::Value& map, std::string_view key) {
  const yaml::Value* v = entry_value(map, key);
  return v != nullptr && v->is_sequence() ? v : nullptr;
}

bool is_secret_key(std::string_view key) {
  // Lower-cased once, since both lists are in lower case: "Obfs-Password" matches the fragment
  // "password", while "authority" matches neither list.
  const std::string lower = yaml_read_ascii_lower(key);
  for (std::string_view k : kSecretKeys)
    if (lower == k) return true;
  for (std::string_view f : kSecretFragments)
    if (lower.find(f) != std::string::npos) return true;
  return false;
}

std::string render_got(std::string_view key, const yaml::Value& v) {
  // The key alone decides whether the value is marked sensitive, so callers must pass the key
  // under which the value was found.
  return describe_found(v, ReadOptions{.sensitive = is_secret_key(key)});
}

}  // namespace vesk::config
