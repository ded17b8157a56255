/*
 * Renders YAML value trees as text by recursion over the value's kind, in two forms: one to read
 * in test expectations, which keeps the order of mappings, and one to compare with the oracle,
 * which sorts that order away. The second builds a JSON tree first and turns it into text once at
 * the top.
 */
#include "support/yaml_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "config/yaml/scalar.hpp"

namespace vesk::test {

using config::yaml::Kind;
using config::yaml::Value;

std::string yaml_debug_text(const Value& v) {
  std::string out;
  if (v.has_tag()) out += v.tag() + " ";
  switch (v.kind()) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Kind::Int: out += config::yaml::format_int(v.as_int()); break;
    case Kind::Float: {
      char buf[64];
      // Without a precision, to_chars writes the shortest text that reads back as the same double,
      // so 1.5 gives 1.5.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.as_float());
      out += "float(" + std::string(buf, end) + ")";
      break;
    }
    case Kind::String: out += nlohmann::json(v.as_string()).dump(); break;
    case Kind::Sequence: {
      out += "[";
      for (size_t i = 0; i < v.items().size(); ++i) out += (i ? ", " : "") + yaml_debug_text(v.items()[i]);
      out += "]";
      break;
    }
    case Kind::Mapping: {
      out += "{";
      for (size_t i = 0; i < v.entries().size(); ++i)
        out += (i ? ", " : "") + yaml_debug_text(v.entries()[i].key) + ": " +
               yaml_debug_text(v.entries()[i].value);
      out += "}";
      break;
    }
  }
  return out;
}

namespace {

nlohmann::json canonical(const Value& v) {
  nlohmann::json inner;
  switch (v.kind()) {
    case Kind::Null: inner = nullptr; break;
    case Kind::Bool: inner = v.as_bool(); break;
    // The double braces make an object with one member; single braces would give the array
    // ["int","5"].
    case Kind::Int: inner = {{"int", config::yaml::format_int(v.as_int())}}; break;
    case Kind::Float: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17g", v.as_float());
      inner = {{"float", buf}};
      break;
    }
    case Kind::String: inner = {{"str", v.as_string()}}; break;
    case Kind::Sequence: {
      nlohmann::json items = nlohmann::json::array();
      for (const Value& item : v.items()) items.push_back(canonical(item));
      inner = {{"seq", items}};
      break;
    }
    case Kind::Mapping: {
      std::vector<std::pair<std::string, nlohmann::json>> pairs;
      for (const auto& e : v.entries()) {
        nlohmann::json k = canonical(e.key);
        // The key's own canonical text is the sort key, so keys of different kinds can be ordered
        // together, and {a: 1, b: 2} renders the same as {b: 2, a: 1}.
        pairs.emplace_back(k.dump(-1, ' ', true), nlohmann::json::array({k, canonical(e.value)}));
      }
      std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      nlohmann::json entries = nlohmann::json::array();
      for (auto& p : pairs) entries.push_back(std::move(p.second));
      inner = {{"map", entries}};
      break;
    }
  }
  if (!v.has_tag()) return inner;
  return {{"tag", nlohmann::json::array({v.tag(), inner})}};
}

}  // namespace

// Here -1 means no line breaks or indentation, and true escapes non-ASCII characters.
std::string yaml_canonical_json(const Value& v) { return canonical(v).dump(-1, ' ', true); }

}  // namespace vesk::test
