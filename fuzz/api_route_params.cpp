// The control API's route parameters over arbitrary bytes: the first byte
// picks a connection id (one path segment) or the delay query (url, timeout
// and expected, separated by newlines; a field left empty is absent). A read
// id writes back to the same 16 bytes; accepted delay parameters hold a
// time limit of 1 to 65535 ms and a URL the probe can split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/uuid/uuid_io.hpp>

#include "api/connection_routes.hpp"
#include "api/proxy_routes.hpp"
#include "proxy/group/probe_http.hpp"

namespace {

using namespace vesk::api;

// next_field: the text up to the next newline (consumed), none when empty.
std::optional<std::string> next_field(std::string_view& rest) {
  const auto cut = rest.find('\n');
  const std::string_view field = rest.substr(0, cut);
  rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  if (field.empty()) return std::nullopt;
  return std::string(field);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    const auto id = parse_connection_id(input);
    if (!id) return 0;
    const auto again = parse_connection_id(boost::uuids::to_string(*id));
    if (!again || *again != *id) std::abort();
    return 0;
  }
  std::string_view rest = input;
  DelayQuery query;
  query.url = next_field(rest);
  query.timeout = next_field(rest);
  query.expected = next_field(rest);
  const auto params = parse_delay_params(query);
  if (!params) {
    if (params.error().status != 400) std::abort();
    return 0;
  }
  if (params->timeout.count() < 1 || params->timeout.count() > 65535) std::abort();
  if (!vesk::proxy::split_test_url(params->url)) std::abort();
  return 0;
}
