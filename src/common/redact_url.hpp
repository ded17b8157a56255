// redact_url: the form of a URL that may appear in logs and error texts.
#pragma once

#include <string>
#include <string_view>

namespace vesk::common {

// redact_url drops the userinfo ("user:password@") and the query ("?...")
// of `url`, which may carry credentials or tokens; scheme, host, port, path
// and fragment stay. Without "//" the text up to the first "/", "?" or "#"
// is taken as the authority, so "user:pw@host" loses its userinfo too.
// Nothing is validated: any text gives a result.
std::string redact_url(std::string_view url);

}  // namespace vesk::common
