// What the control API's interop tests share: the API served in-process on
// a loopback port, and plain proxy members in front of the proxy peers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "api/serve_api.hpp"
#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "common/outbound/plain_proxy.hpp"
#include "proxy/dialer/tcp_dialer.hpp"
#include "proxy/http/http_adapter.hpp"
#include "proxy/socks5/socks5_adapter.hpp"

namespace vesk::test {

// ServedApi: the serve task (dropping it ends the server) and its port.
struct ServedApi {
  common::TaskHandle<void> task;
  std::uint16_t port = 0;
};

// serve_open_api: serve_api of `records` on 127.0.0.1 at a port the kernel
// picks, without a secret.
inline ServedApi serve_open_api(common::Runtime& runtime, const config::RunRecords& records) {
  namespace asio = boost::asio;
  asio::ip::tcp::acceptor acceptor(runtime.executor(),
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  api::ControlApiInputs in{
      .records = records,
      .secret = std::nullopt,
      .log_sender = common::log::make_log_broadcast(),
      .listeners = {},
      .external_ui = std::nullopt,
      .external_controller = common::SocketAddr{common::IpAddr::v4({127, 0, 0, 1}), 0},
  };
  return {runtime.spawn(api::serve_api(std::move(acceptor), std::move(in))), port};
}

// http_member / socks_member: a registry entry for an HTTP CONNECT or SOCKS5
// proxy on 127.0.0.1:port.
inline common::OutboundProxyPtr http_member(std::string name, std::uint16_t port, proxy::TcpDialerPtr dialer) {
  return std::make_shared<common::PlainProxy>(std::make_unique<proxy::HttpAdapter>(proxy::HttpAdapterOptions{
      .name = std::move(name), .server = "127.0.0.1", .port = port, .dialer = std::move(dialer)}));
}
inline common::OutboundProxyPtr socks_member(std::string name, std::uint16_t port, proxy::TcpDialerPtr dialer) {
  return std::make_shared<common::PlainProxy>(std::make_unique<proxy::Socks5Adapter>(proxy::Socks5AdapterOptions{
      .name = std::move(name), .server = "127.0.0.1", .port = port, .dialer = std::move(dialer)}));
}

}  // namespace vesk::test
