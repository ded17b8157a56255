// JSON text written by hand, for answers whose shape is fixed: strings are
// escaped as the usual compact writers do (quote, backslash and control
// characters; nothing else), and bytes that are not UTF-8 are written as
// U+FFFD, so that writing never fails whatever a name holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::api {

// append_json_string appends `text` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text);

// append_json_uint appends `n` in decimal.
void append_json_uint(std::string& out, std::uint64_t n);

// json_dump_safe: `value` dumped compactly with invalid UTF-8 replaced.
// (A template on the JSON type keeps nlohmann out of this header.)
template <class Json>
std::string json_dump_safe(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vesk::api
