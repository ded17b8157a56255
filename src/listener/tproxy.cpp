/*
 * Prepares and runs a listener for redirected connections. Preparation gathers the IP addresses of
 * the upstream servers, so that the redirect rules can leave traffic to them alone, and asks the
 * platform layer to install those rules on the blocking pool. Its success is recorded as the
 * address it ran for, and run_on compares that with the acceptor's real address before handing
 * over to the shared accept loop. The accept loop then passes each connection to the handler
 * together with the result of looking up its original destination.
 */
#include "listener/tproxy.hpp"

#include <netinet/in.h>

#include <cstring>
#include <set>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/async/blocking.hpp"
#include "common/ip_addr_asio.hpp"
#include "common/log.hpp"
#include "listener/accept_loop.hpp"
#include "platform/transparent_proxy.hpp"

namespace vesk::listener {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTproxyLogTarget = "vesk_listener::tproxy";

// Tries the forms from strictest to loosest, and the order matters: a bare IPv6 address such as
// "2001:db8::1" would be cut at its last colon if it reached the host and port split. An empty
// text adds nothing.
void add_server_addresses(std::string_view text, const ResolveHost& resolve, std::set<common::IpAddr>& out) {
  if (text.empty()) return;
  if (auto sa = common::parse_socket_addr(text)) {
    out.insert(sa->ip);
    return;
  }
  if (auto ip = common::parse_ip_host(text)) {
    out.insert(*ip);
    return;
  }
  std::string_view host = text;
  std::string_view port = "0";
  // "example.com:443" gives host "example.com" and port "443"; without a colon the whole text is
  // the host and the port stays "0".
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  for (const common::IpAddr& ip : resolve(host, port)) out.insert(ip);
}

}  // namespace

// The synchronous resolve works on the calling thread, so the local io_context never needs to run.
// A lookup error gives an empty list instead of being reported, and repeated addresses are left
// for the caller to merge.
std::vector<common::IpAddr> resolve_host_system(std::string_view host, std::string_view port) {
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  const auto results = resolver.resolve(host, port, ec);
  std::vector<common::IpAddr> out;
  if (ec) return out;
  for (const auto& entry : results) out.push_back(common::from_asio_address(entry.endpoint().address()));
  return out;
}

std::vector<common::IpAddr> collect_bypass_addresses(const tunnel::RoutingState& routing, const ResolveHost& resolve) {
  // The set both removes duplicates and sorts, so two outbounds on the same server yield one
  // address. A null registry yields an empty list.
  std::set<common::IpAddr> addresses;
  if (routing.registry) {
    for (const auto& [name, outbound] : *routing.registry) add_server_addresses(outbound->addr(), resolve, addresses);
  }
  return {addresses.begin(), addresses.end()};
}

// Names are resolved once, when this runs, and the rules get plain address texts; a server that
// later resolves elsewhere is not followed.
std::expected<void, std::string> firewall_setup(std::uint16_t port, std::optional<std::uint32_t> routing_mark,
                                                const tunnel::RoutingState& routing, const ResolveHost& resolve) {
  const std::vector<common::IpAddr> bypass = collect_bypass_addresses(routing, resolve);
  VESK_INFO(kTproxyLogTarget, "Collected {} upstream proxy IPs for firewall bypass: [{}]", bypass.size(),
            fmt::join(bypass, ", "));
  VESK_INFO(kTproxyLogTarget, "Setting up transparent proxy firewall rules (port={}, mark={}, bypass={})", port,
            routing_mark.value_or(0), bypass.size());
  std::vector<std::string> texts;
  texts.reserve(bypass.size());
  for (const auto& ip : bypass) texts.push_back(ip.to_string());
  return platform::install_redirect_rules(port, routing_mark, texts);
}

TProxyListener::TProxyListener(TProxySettings settings, tunnel::TunnelPtr tunnel, SnifferMatcherPtr sniffer)
    : settings_(std::move(settings)), tunnel_(std::move(tunnel)), sniffer_(std::move(sniffer)) {}

asio::awaitable<std::expected<void, std::string>> TProxyListener::prepare() {
  // Both option checks come before the blocking job, so a refused configuration causes no name
  // lookups.
  if (!settings_.firewall) co_return std::unexpected("transparent proxy is not supported on this platform");
  if (settings_.udp)
    co_return std::unexpected(
        "tproxy `udp: true` requires `firewall: false` — vesk does not manage UDP TPROXY rules/policy routing");
  std::expected<void, std::string> installed;
  std::optional<std::string> job_failed;
  try {
    auto job = common::spawn_blocking(
        [port = settings_.bind_address.port, mark = settings_.routing_mark, routing = tunnel_->current_routing()] {
          return firewall_setup(port, mark, *routing);
        });
    installed = co_await std::move(job);
  } catch (const std::exception& e) {
    // Kept apart from the job's own result: only a thrown exception gets the "firewall setup task"
    // prefix, while an error returned by the rule installation is passed on unchanged.
    job_failed = e.what();
  }
  if (job_failed) co_return std::unexpected(fmt::format("firewall setup task: {}", *job_failed));
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  // Set only after the rules are in place, so a failed attempt leaves the listener unprepared and
  // a later run_on tries again.
  prepared_ = settings_.bind_address;
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> TProxyListener::run_on(AcceptorPtr listener) {
  if (!prepared_) {
    auto prep = prepare();
    auto prepared = co_await std::move(prep);
    if (!prepared) {
      VESK_ERROR(kTproxyLogTarget, "TProxy listener error: {}", prepared.error());
      co_return;
    }
  }
  // Read before the acceptor is moved into the accept loop's settings below.
  const std::optional<common::SocketAddr> serves = listener->local_address();
  // Address and port must both match, and an unknown local address counts as a mismatch. If the
  // configured port were 0 and the system picked 40000, the rules would have been made for port 0,
  // so serving is refused.
  if (!serves || *serves != *prepared_) {
    VESK_ERROR(kTproxyLogTarget, "TProxy listener error: {}",
               fmt::format("TProxyListener::prepare ran against {} but run_on serves {} — firewall rules/UDP "
                           "socket would bind the wrong port",
                           *prepared_, serves ? serves->to_string() : std::string("<unknown>")));
    co_return;
  }
  if (!settings_.firewall) {
    VESK_INFO(kTproxyLogTarget,
              "TProxy listener '{}': external firewall management — no rules installed or cleaned up; TCP REDIRECT "
              "(and loop-prevention bypass) is the deployer's responsibility",
              settings_.name);
  }
  InboundListener l;
  l.name = settings_.name;
  l.listener = std::move(listener);
  l.bind_address = settings_.bind_address;
  l.tunnel = tunnel_;
  // A null sniffer is how a disabled tproxy_sni reaches the accept loop.
  l.sniffer = settings_.tproxy_sni ? sniffer_ : nullptr;
  l.max_connections = settings_.max_connections;
  auto loop = accept_loop(std::move(l), AcceptLoopKind::TProxy, &handle_tproxy_connection);
  co_await std::move(loop);
}

std::expected<common::SocketAddr, std::string> original_destination_of(asio::ip::tcp::socket& socket) {
  auto requested = platform::requested_destination(socket.native_handle());
  if (!requested) return std::unexpected(std::move(requested.error()));
  asio::ip::tcp::endpoint endpoint;
  // Only the part that belongs to the family is copied, because the endpoint has room for an IPv4
  // or IPv6 address but not for the full generic storage. Any family other than AF_INET6 is copied
  // as IPv4.
  const std::size_t size =
      requested->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  std::memcpy(endpoint.data(), &*requested, size);
  return common::from_asio_endpoint(endpoint);
}

asio::awaitable<void> handle_tproxy_connection(InboundContext ctx) {
  // The lookup was made before this coroutine started, so its failure arrives as an error value
  // inside ctx.
  if (!ctx.original_destination) {
    VESK_DEBUG(kTproxyLogTarget, "TProxy connection error from {}: {}", ctx.peer, ctx.original_destination.error());
    co_return;
  }
  // The platform layer refuses every requested destination (transparent
  // proxying is not offered on this platform), so no connection gets here.
}

}  // namespace vesk::listener
