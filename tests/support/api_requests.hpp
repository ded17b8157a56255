// Control API requests as a loopback client sends them: the peer and the
// Host header that a server without a secret insists on, and the headers of
// a WebSocket upgrade.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "api/http_message.hpp"

namespace vesk::test {

inline api::ApiRequest loopback_api_request(std::string method, std::string path, std::string query = {}) {
  api::ApiRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.query = std::move(query);
  request.peer = common::IpAddr::v4({127, 0, 0, 1});
  request.headers.push_back({"host", "127.0.0.1"});
  return request;
}

// websocket_upgrade_headers: a complete RFC 6455 upgrade, with the RFC's
// example key.
inline std::vector<api::HttpHeader> websocket_upgrade_headers() {
  return {{"connection", "Upgrade"},
          {"upgrade", "websocket"},
          {"sec-websocket-version", "13"},
          {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}};
}

// as_websocket_upgrade: `request` with those headers added, as a server
// that may upgrade it sees it.
inline api::ApiRequest as_websocket_upgrade(api::ApiRequest request) {
  request.upgradable = true;
  for (auto& h : websocket_upgrade_headers()) request.headers.push_back(std::move(h));
  return request;
}

}  // namespace vesk::test
