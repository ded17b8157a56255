// Log text from untrusted input: escaping must leave one printable, valid
// UTF-8 line; URL redaction and filter parsing must take any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/log/escape.hpp"
#include "common/log/filter.hpp"
#include "common/redact_url.hpp"
#include "common/utf8.hpp"

namespace {

void check(bool cond) {
  if (!cond) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::common;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string escaped = log::escape_for_log(in);
  check(is_valid_utf8(escaped));
  check(!log::needs_log_escape(escaped));
  check(log::needs_log_escape(in) == (escaped != in));
  for (unsigned char c : escaped) check(c >= 0x20 && c != 0x7f);

  const std::string redacted = redact_url(in);
  check(redacted.size() <= in.size());

  const auto lenient = log::LogFilter::parse_lenient(in, nullptr);
  const auto strict = log::LogFilter::parse(in);
  if (strict) check(strict->directives() == lenient.directives());
  (void)lenient.enabled(log::Level::Info, in);
  (void)log::map_log_level(in);
  return 0;
}
