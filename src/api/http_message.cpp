/*
 * Looks up request fields without regard to case and decides whether a request asks for a
 * WebSocket. That check stops at the first condition that fails, using the lookup for
 * single-valued fields and a token search for Connection. A looked-up value is a view into the
 * request, so the request must outlive it.
 */
#include "api/http_message.hpp"

#include "common/ascii_case.hpp"
#include "common/bytes/base64.hpp"

namespace vesk::api {
namespace {

// The RFC 6455 key is a base64 nonce of 16 bytes (section 4.1).
constexpr std::size_t kWebSocketKeyBytes = 16;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// has_token: `list` (comma-separated, as "Connection" is) holds `token`.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    // "keep-alive, Upgrade" is tried as "keep-alive", then as "Upgrade" with its leading space
    // trimmed.
    if (common::equals_ignore_ascii_case(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::optional<std::string_view> ApiRequest::header(std::string_view name) const {
  for (const auto& h : headers)
    if (common::equals_ignore_ascii_case(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

bool is_websocket_request(const ApiRequest& request) {
  if (request.method != "GET") return false;
  bool upgrade_listed = false;
  // Connection may be sent as several fields, and header() would give just the first.
  for (const auto& h : request.headers)
    if (common::equals_ignore_ascii_case(h.name, "connection") && has_token(h.value, "upgrade")) upgrade_listed = true;
  if (!upgrade_listed) return false;
  const auto upgrade = request.header("upgrade");
  if (!upgrade || !common::equals_ignore_ascii_case(trim(*upgrade), "websocket")) return false;
  const auto version = request.header("sec-websocket-version");
  if (!version || trim(*version) != "13") return false;
  const auto key = request.header("sec-websocket-key");
  if (!key) return false;
  const auto nonce = common::base64_decode(trim(*key));
  // A key that does not decode gives false as well.
  return nonce && nonce->size() == kWebSocketKeyBytes;
}

}  // namespace vesk::api
