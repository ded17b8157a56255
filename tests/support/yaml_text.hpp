// Compact renderings of YAML value trees for test expectations.
#pragma once

#include <string>

#include "config/yaml/value.hpp"

namespace vesk::test {

// yaml_debug_text: null, true, 5, float(1.5), "text", [a, b], {k: v} in
// document order, and "!tag value" for tagged values.
std::string yaml_debug_text(const config::yaml::Value& v);

// yaml_canonical_json: the canonical JSON that the YAML oracle prints: null,
// true/false, {"int":"5"}, {"float":"%.17g"}, {"str":"..."}, {"seq":[...]},
// {"map":[[key,value],...]} with entries sorted by the key's JSON text, and
// {"tag":["!t",value]}; compact, ASCII only.
std::string yaml_canonical_json(const config::yaml::Value& v);

}  // namespace vesk::test
