// Control API requests as a loopback client sends them: the peer and the
// Host header that a server without a secret insists on.
#pragma once

#include <string>
#include <utility>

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

}  // namespace vesk::test
