/*
 * Cuts everything through the first "] " when the text opens with the tag; other text is copied
 * unchanged.
 */
#include "common/json_error_text.hpp"

namespace vesk::common {

std::string json_error_text(std::string_view what) {
  if (const auto end = what.find("] "); what.starts_with("[json.exception.") && end != what.npos)
    what.remove_prefix(end + 2);
  return std::string(what);
}

}  // namespace vesk::common
