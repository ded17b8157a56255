// json_error_text: a JSON library exception message without the library's
// "[json.exception.parse_error.101] " tag, for warnings users read.
#pragma once

#include <string>
#include <string_view>

namespace vesk::common {

std::string json_error_text(std::string_view what);

}  // namespace vesk::common
