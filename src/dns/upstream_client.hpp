// UpstreamClient: one DNS upstream as the client uses it (transport, time-out,
// optional proxy outbound, log label, cached TCP connections), and its
// construction from nameserver entries.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/ip_addr.hpp"
#include "dns/message.hpp"
#include "dns/nameserver.hpp"

namespace vesk::common {
class OutboundProxy;
}

namespace vesk::dns {

using SharedText = std::shared_ptr<const std::string>;

struct UdpUpstream {
  common::SocketAddr server;
};
struct TcpUpstream {
  common::SocketAddr server;
};
struct TlsUpstream {
  common::SocketAddr server;
  SharedText server_name;
};
struct HttpsUpstream {
  common::SocketAddr server;
  SharedText server_name;
  SharedText path;
};
struct RcodeUpstream {
  Rcode rcode = Rcode::NoError;
};
using DnsUpstream = std::variant<UdpUpstream, TcpUpstream, TlsUpstream, HttpsUpstream, RcodeUpstream>;

class TcpConnCache;

// kUpstreamTimeout: the time-out of configured upstreams and DoH clients;
// kBootstrapTimeout: that of bootstrap clients.
inline constexpr std::chrono::seconds kUpstreamTimeout{5};
inline constexpr std::chrono::seconds kBootstrapTimeout{3};

// Shared (UpstreamClientPtr) by the resolver's lists and every exchange
// running on it; the connection cache is its only mutable state.
class UpstreamClient {
 public:
  UpstreamClient(DnsUpstream transport, std::chrono::milliseconds timeout,
                 std::shared_ptr<common::OutboundProxy> proxy = nullptr, SharedText label = nullptr);
  ~UpstreamClient();
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  const DnsUpstream& transport() const noexcept { return transport_; }
  std::chrono::milliseconds timeout() const noexcept { return timeout_; }
  // proxy: the outbound the upstream is reached through, or null.
  const std::shared_ptr<common::OutboundProxy>& proxy() const noexcept { return proxy_; }
  // label: the precomputed label, or null (see upstream_label).
  const SharedText& label() const noexcept { return label_; }
  TcpConnCache& connections() const noexcept { return *connections_; }

 private:
  DnsUpstream transport_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<common::OutboundProxy> proxy_;
  SharedText label_;
  std::unique_ptr<TcpConnCache> connections_;
};

using UpstreamClientPtr = std::shared_ptr<UpstreamClient>;

// bootstrap_clients: one Udp client per address, in order, time-out 3 s, no
// proxy, no label.
std::vector<UpstreamClientPtr> bootstrap_clients(std::span<const common::SocketAddr> servers);

// doh_nameserver: an Https client, time-out 5 s, no proxy, no label.
UpstreamClientPtr doh_nameserver(common::SocketAddr server, std::string server_name, std::string path);

// nameserver_client turns a parsed entry into its client (time-out 5 s):
// the server address is the entry's address, or `bootstrapped` for an
// entry whose host is a name (null when that is missing); Tls and Https
// clients get their precomputed label; `proxy` is the outbound the entry
// named, already looked up by the caller.
UpstreamClientPtr nameserver_client(const Nameserver& ns, std::optional<common::IpAddr> bootstrapped,
                                    std::shared_ptr<common::OutboundProxy> proxy);

// upstream_label: the client's short label for logs ("8.8.8.8",
// "1.1.1.1:5353", "tls://dns.example", "rcode:Refused"), with "#PROXY"
// appended when it has a proxy.
std::string upstream_label(const UpstreamClient& client);

}  // namespace vesk::dns
