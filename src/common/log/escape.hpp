// Escaping of text before it is written to a log line, so that a value from
// the network cannot break a line, forge another, or send terminal controls.
#pragma once

#include <string>
#include <string_view>

namespace vesk::common::log {

// escape_for_log returns `text` with control characters (C0, DEL and the C1
// range U+0080..U+009F) escaped as \n, \r, \t, \xNN or \u{NN}, and every byte
// that is not part of valid UTF-8 escaped as \xNN. Other text, backslashes
// included, is kept as is.
std::string escape_for_log(std::string_view text);

// needs_log_escape tells whether escape_for_log would change `text`.
bool needs_log_escape(std::string_view text) noexcept;

}  // namespace vesk::common::log
