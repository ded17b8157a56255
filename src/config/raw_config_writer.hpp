// Writing a RawConfig back to YAML: the counterpart of the record reader.
//
// Every record is a block mapping with its keys in the record's order (the
// order of its schema). Absent optional fields are written as null, except
// the keys that are left out when absent ("expected-status" and
// "exclude-type" of groups; "exclude-type", "header", "proxy",
// "dialer-proxy" and "override" of proxy providers; "expected-status" of
// health checks; "header" of rule providers; "proxy" of subscriptions) or
// when empty (the "applied-*" lists of subscriptions). Port lists come out
// expanded, expected-status values as strings, one-string-or-list fields as
// sequences, the either forms as they were read, and any-values with their
// tags. Maps come out in their in-memory order. Strings follow the writer's
// string rule (config/yaml/writer.hpp).
//
// Reading the text back gives an equal record, apart from: null fields read
// back absent (they were), one-string-or-list fields come back as lists and
// expected-status values as text, port lists expanded, and map order.
#pragma once

#include <string>

#include "config/config_error.hpp"
#include "config/raw_config.hpp"

namespace vesk::config {

// raw_config_to_yaml: the whole document, or the emitter's error. Pure.
ConfigResult<std::string> raw_config_to_yaml(const RawConfig& raw);

}  // namespace vesk::config
