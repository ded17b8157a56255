/*
 * Builds the client objects for DNS servers and names them for logs. A parsed entry goes through
 * nameserver_client, which settles the server address first and then picks the transport; plain
 * addresses and DoH parameters take shorter routes to the same constructor. Label text has two
 * sources: for Tls and Https entries it is composed while the entry is at hand, because the client
 * keeps only the address it connects to, and upstream_label derives the others from the transport
 * on demand.
 */
#include "dns/upstream_client.hpp"

#include <fmt/format.h>

#include "dns/tcp_conn_cache.hpp"

namespace vesk::dns {
namespace {

constexpr std::uint16_t kUpstreamClientDnsPort = 53;
constexpr std::uint16_t kUpstreamClientTlsPort = 853;
constexpr std::uint16_t kUpstreamClientHttpsPort = 443;
constexpr std::string_view kUpstreamClientDohPath = "/dns-query";
constexpr std::string_view kProxySuffix = "#PROXY";

// The result is never null, which upstream_label relies on when it dereferences server_name and
// path unchecked.
SharedText share(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// The label host-port of an entry: the host text (an IPv6 address in
// brackets), with ":port" unless the port is the kind's default.
std::string label_host_port(const ServerHost& host, std::uint16_t port, std::uint16_t default_port) {
  std::string out;
  const auto* ip = std::get_if<common::IpAddr>(&host);
  // The brackets stay even when the port is left out: with default 853, ::1 gives "[::1]" for port
  // 853 and "[::1]:8853" for port 8853.
  out = ip && ip->is_v6() ? fmt::format("[{}]", ip->to_string()) : host_text(host);
  if (port != default_port) out += fmt::format(":{}", port);
  return out;
}

// An address with its port left out when it is `default_port`.
std::string addr_text(const common::SocketAddr& addr, std::uint16_t default_port) {
  return addr.port == default_port ? addr.ip.to_string() : addr.to_string();
}

}  // namespace

UpstreamClient::UpstreamClient(DnsUpstream transport, std::chrono::milliseconds timeout,
                               std::shared_ptr<common::OutboundProxy> proxy, SharedText label)
    : transport_(std::move(transport)),
      timeout_(timeout),
      proxy_(std::move(proxy)),
      label_(std::move(label)),
      connections_(std::make_unique<TcpConnCache>()) {}

// Defined here because the header only forward-declares TcpConnCache, and destroying the
// unique_ptr needs the complete type.
UpstreamClient::~UpstreamClient() = default;

std::vector<UpstreamClientPtr> bootstrap_clients(std::span<const common::SocketAddr> servers) {
  std::vector<UpstreamClientPtr> out;
  out.reserve(servers.size());
  for (const auto& s : servers) out.push_back(std::make_shared<UpstreamClient>(UdpUpstream{s}, kBootstrapTimeout));
  return out;
}

UpstreamClientPtr doh_nameserver(common::SocketAddr server, std::string server_name, std::string path) {
  return std::make_shared<UpstreamClient>(HttpsUpstream{server, share(std::move(server_name)), share(std::move(path))},
                                          kUpstreamTimeout);
}

UpstreamClientPtr nameserver_client(const Nameserver& ns, std::optional<common::IpAddr> bootstrapped,
                                    std::shared_ptr<common::OutboundProxy> proxy) {
  // Answered before any address is looked at: an Rcode entry contacts no server, so it gets a
  // client even when `bootstrapped` is empty.
  if (ns.kind == NameserverKind::Rcode)
    return std::make_shared<UpstreamClient>(RcodeUpstream{ns.rcode}, kUpstreamTimeout, std::move(proxy));
  common::IpAddr ip;
  if (const auto* addr = std::get_if<common::IpAddr>(&ns.host)) {
    ip = *addr;
  } else if (bootstrapped) {
    ip = *bootstrapped;
  } else {
    // A named host without a bootstrapped address; callers must check for null before using the
    // client.
    return nullptr;
  }
  const common::SocketAddr server{ip, ns.port};
  const std::string host = host_text(ns.host);
  // "#name" is shown only when the server name is not the host itself.
  const std::string name_suffix = ns.server_name == host ? std::string() : "#" + ns.server_name;
  switch (ns.kind) {
    case NameserverKind::Udp:
      // Udp and Tcp clients carry no label, so logs show the address in use, even for an entry
      // whose host is a name.
      return std::make_shared<UpstreamClient>(UdpUpstream{server}, kUpstreamTimeout, std::move(proxy));
    case NameserverKind::Tcp:
      return std::make_shared<UpstreamClient>(TcpUpstream{server}, kUpstreamTimeout, std::move(proxy));
    case NameserverKind::Tls:
      return std::make_shared<UpstreamClient>(
          TlsUpstream{server, share(ns.server_name)}, kUpstreamTimeout, std::move(proxy),
          share("tls://" + label_host_port(ns.host, ns.port, kUpstreamClientTlsPort) + name_suffix));
    case NameserverKind::Https:
      // The path is written out in full here, also when it is "/dns-query", which upstream_label
      // drops for clients without a label.
      return std::make_shared<UpstreamClient>(
          HttpsUpstream{server, share(ns.server_name), share(ns.path)}, kUpstreamTimeout, std::move(proxy),
          share("https://" + label_host_port(ns.host, ns.port, kUpstreamClientHttpsPort) + ns.path + name_suffix));
    // Not reached, as Rcode entries have returned above.
    case NameserverKind::Rcode:
      break;
  }
  return nullptr;
}

std::string upstream_label(const UpstreamClient& client) {
  std::string out;
  if (client.label()) {
    out = *client.label();
  } else {
    // The last branch takes whatever is not named before it and reads t.rcode, so a new transport
    // without that field fails to compile until it gets a branch of its own.
    out = std::visit(
        [](const auto& t) -> std::string {
          using T = std::decay_t<decltype(t)>;
          if constexpr (std::is_same_v<T, UdpUpstream> || std::is_same_v<T, TcpUpstream>) {
            return addr_text(t.server, kUpstreamClientDnsPort);
          } else if constexpr (std::is_same_v<T, TlsUpstream>) {
            // Without a server name the address stands in for it.
            if (t.server_name->empty()) return "tls://" + addr_text(t.server, kUpstreamClientTlsPort);
            if (t.server.port == kUpstreamClientTlsPort) return "tls://" + *t.server_name;
            return fmt::format("tls://{}:{}", *t.server_name, t.server.port);
          } else if constexpr (std::is_same_v<T, HttpsUpstream>) {
            if (t.server_name->empty()) return "https://" + addr_text(t.server, kUpstreamClientHttpsPort);
            const std::string path = *t.path == kUpstreamClientDohPath ? std::string() : *t.path;
            if (t.server.port == kUpstreamClientHttpsPort) return "https://" + *t.server_name + path;
            return fmt::format("https://{}:{}{}", *t.server_name, t.server.port, path);
          } else {
            return "rcode:" + rcode_name(t.rcode);
          }
        },
        client.transport());
  }
  // Added here for both sources, so a precomputed label must not contain the suffix itself.
  if (client.proxy()) out += kProxySuffix;
  return out;
}

}  // namespace vesk::dns
