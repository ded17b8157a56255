/*
 * Binds the local UDP socket and serves DNS queries on it. A server is created, bound, then handed
 * to serve_udp, which needs the socket and drop counter that binding sets. The loop reads
 * datagrams with recvmsg and tries answer_locally first; what that cannot settle becomes a
 * query_task holding a permit from a fixed pool. Loop and tasks share the resolver slot, so a
 * swapped resolver applies to queries that read the slot afterwards.
 */
#include "dns/dns_server.hpp"

#include <bit>
#include <cerrno>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <sys/socket.h>

#include "common/async/semaphore.hpp"
#include "common/async/task_group.hpp"
#include "common/backoff.hpp"
#include "common/ip_addr_asio.hpp"
#include "common/log.hpp"
#include "dns/local_answer.hpp"
#include "dns/query_handling.hpp"

#include "common/asio_frame_warning.hpp"

namespace vesk::dns {

struct DnsSocket {
  explicit DnsSocket(boost::asio::ip::udp::socket s) : sock(std::move(s)) {}
  boost::asio::ip::udp::socket sock;
};

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using common::IoError;

constexpr std::string_view kDnsServerTarget = "vesk_dns::server";
// Datagrams handled back to back before the loop lets other work run.
constexpr int kMaxBurst = 64;

void log_send_error(int err) { VESK_WARN(kDnsServerTarget, "DNS send error: {}", IoError::from_errno(err).message()); }

// One query that the fast path did not answer.
asio::awaitable<void> query_task(common::OwnedSemaphorePermit permit, std::shared_ptr<DnsResolverSlot> slot,
                                 std::weak_ptr<DnsSocket> socket, std::vector<std::uint8_t> datagram, udp::endpoint to) {
  // The pointer is copied out once, so this query finishes on the resolver it started with even if
  // the slot is swapped meanwhile.
  ResolverPtr resolver = slot->load();
  slot.reset();
  auto op = handle_query(std::move(datagram), std::move(resolver));
  auto result = co_await std::move(op);
  if (!result) {
    VESK_DEBUG(kDnsServerTarget, "DNS query handling error: {}", result.error().text());
    co_return;
  }
  // The strong reference is taken only once the answer is ready and is then held through the send,
  // so a query still waiting for its upstream does not keep a stopped server's socket open.
  auto s = socket.lock();
  if (!s) co_return;  // the server was replaced or stopped
  boost::system::error_code ec;
  co_await s->sock.async_send_to(asio::buffer(*result), to, asio::redirect_error(asio::use_awaitable, ec));
  // redirect_error turns cancellation into a plain error code, so it is thrown again to end the
  // task as aborted; other send errors are just logged.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) VESK_WARN(kDnsServerTarget, "DNS send error: {}", IoError::from_error_code(ec).message());
  (void)permit;  // released as the task ends
}

// Sends a fast-path reply without waiting; true unless the socket would
// have blocked.
bool send_now(int fd, std::span<const std::uint8_t> reply, const sockaddr_storage& to, socklen_t to_len) {
  for (;;) {
    // MSG_DONTWAIT makes a full send buffer show up as EAGAIN, which is reported as false.
    // Failures other than that and EINTR are logged and return true, so the caller does not count
    // them as drops.
    const ssize_t n = ::sendto(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&to), to_len);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    log_send_error(errno);
    return true;
  }
}

udp::endpoint endpoint_of(const sockaddr_storage& from, socklen_t len) {
  udp::endpoint ep;
  std::memcpy(ep.data(), &from, std::min<std::size_t>(len, sizeof(sockaddr_storage)));
  ep.resize(len);
  return ep;
}

}  // namespace

DnsServer new_dns_server(common::SocketAddr listen, ResolverPtr resolver) {
  DnsServer s;
  s.listen = listen;
  s.resolver = std::make_shared<DnsResolverSlot>(std::move(resolver));
  return s;
}

namespace {

// try_bind_exclusive binds and closes a socket without port sharing: it
// fails while any socket, sharing or not, holds the address.
std::expected<void, IoError> try_bind_exclusive(const udp::endpoint& local, const asio::any_io_executor& ex) {
  boost::system::error_code ec;
  // The probe lives only in this function; its destructor closes it and frees the address for the
  // real bind.
  udp::socket probe(ex);
  probe.open(local.protocol(), ec);
  if (!ec) probe.bind(local, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  return {};
}

// bind_shared binds with SO_REUSEPORT, which the kernel honours only between
// sockets of the same user that all set it: a server can then take its new
// address before the one it replaces, on an overlapping address, stops.
std::expected<DnsServer, IoError> bind_shared(DnsServer server, const asio::any_io_executor& ex, bool exclusive) {
  const auto local = common::to_asio_endpoint<udp>(server.listen);
  // The probe must come first: with SO_REUSEPORT alone the bind could succeed beside another
  // sharing socket of the same user, and the two would split the traffic. Port 0 lets the kernel
  // choose a free port, so there is nothing to probe.
  if (exclusive && local.port() != 0) {
    if (auto probed = try_bind_exclusive(local, ex); !probed) return std::unexpected(std::move(probed.error()));
  }
  boost::system::error_code ec;
  udp::socket sock(ex);
  sock.open(local.protocol(), ec);
  if (!ec) {
    const int on = 1;
    if (::setsockopt(sock.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
      ec.assign(errno, boost::system::system_category());
  }
  if (!ec) sock.bind(local, ec);
  // The loop calls recvmsg without flags, so the descriptor itself must be non-blocking; otherwise
  // an idle socket would block the thread instead of returning EAGAIN.
  if (!ec) sock.native_non_blocking(true, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  server.socket = std::make_shared<DnsSocket>(std::move(sock));
  server.dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  VESK_INFO(kDnsServerTarget, "DNS server listening on {}", bound_address(server).to_string());
  return server;
}

// A wildcard on port 53 overlaps any specific address on port 53, while two different specific
// addresses there do not. Port 0 overlaps nothing, because the final port is not known yet.
bool overlapping(const common::SocketAddr& a, const common::SocketAddr& b) {
  return a.port == b.port && a.port != 0 && (a.ip == b.ip || a.ip.is_unspecified() || b.ip.is_unspecified());
}

}  // namespace

std::expected<DnsServer, IoError> bind_dns_server(DnsServer server, const asio::any_io_executor& ex) {
  return bind_shared(std::move(server), ex, true);
}

std::expected<DnsServer, IoError> bind_dns_server_beside(DnsServer server, const asio::any_io_executor& ex,
                                                         std::optional<common::SocketAddr> running) {
  // On an overlap the probe would collide with our own running socket, so it is skipped and the
  // bind relies on the shared port.
  const bool exclusive = !running || !overlapping(server.listen, *running);
  return bind_shared(std::move(server), ex, exclusive);
}

common::SocketAddr bound_address(const DnsServer& server) {
  boost::system::error_code ec;
  // Read from the socket rather than from listen, so a requested port 0 comes back as the port the
  // kernel chose.
  const auto ep = server.socket->sock.local_endpoint(ec);
  return {common::from_asio_address(ep.address()), ep.port()};
}

namespace {

// The receive loop proper; every forwarded query is a child of `queries`.
asio::awaitable<void> receive_queries(DnsServer& server, common::TaskGroup& queries) {
  const auto ex = co_await asio::this_coro::executor;
  DnsSocket& s = *server.socket;
  const int fd = s.sock.native_handle();
  auto in_flight = std::make_shared<common::Semaphore>(kDnsInFlightCap);
  std::vector<std::uint8_t> buf(kDnsReceiveBuffer);
  std::chrono::nanoseconds delay = common::kBackoffInitial;
  int burst = 0;

  for (;;) {
    // The message header is rebuilt for each read because recvmsg overwrites msg_namelen with the
    // sender's actual address length.
    sockaddr_storage from{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd, &msg, 0);
    if (n < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        burst = 0;
        boost::system::error_code ec;
        co_await s.sock.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        continue;
      }
      const IoError e = IoError::from_errno(err);
      // Transient errors are retried at once, while others wait first. The delay variable outlives
      // the iteration and returns to its initial value only after a complete datagram arrives.
      if (common::is_transient_socket_error(e)) {
        VESK_DEBUG(kDnsServerTarget, "DNS recv error: {}", e.message());
      } else {
        auto wait = common::backoff_wait(delay, e);
        co_await std::move(wait);
        VESK_ERROR(kDnsServerTarget, "DNS recv error: {}", e.message());
      }
      continue;
    }
    if (++burst >= kMaxBurst) {
      burst = 0;
      co_await asio::post(ex, asio::use_awaitable);
    }
    // Linux cuts an oversized datagram silently; it counts as the transient
    // message-too-long error and is not processed.
    if (msg.msg_flags & MSG_TRUNC) {
      VESK_DEBUG(kDnsServerTarget, "DNS recv error: {}", IoError::from_errno(EMSGSIZE).message());
      continue;
    }
    delay = common::kBackoffInitial;
    const std::span<const std::uint8_t> datagram(buf.data(), static_cast<std::size_t>(n));

    // The fast path runs inside the slot's lock, borrowing the resolver without copying the
    // pointer, so it must stay synchronous and short.
    LocalOutcome out = server.resolver->with([&](const ResolverPtr& r) { return answer_locally(datagram, *r); });
    switch (out.kind) {
      case LocalOutcome::Kind::Drop:
        break;
      case LocalOutcome::Kind::Reply:
        if (!send_now(fd, out.reply, from, msg.msg_namelen)) server.dropped->fetch_add(1, std::memory_order_relaxed);
        break;
      // The permit is taken without waiting, so a full pool drops the query instead of stalling
      // the loop. The task gets its own copy of the datagram because the next read overwrites buf.
      case LocalOutcome::Kind::NotLocal: {
        auto permit = common::Semaphore::try_acquire_owned(in_flight);
        if (!permit) {
          const std::uint64_t count = server.dropped->fetch_add(1, std::memory_order_relaxed) + 1;
          // Logged only when the count is a power of two (1, 2, 4, 8 and so on), so a flood yields
          // few lines. The count also includes fast-path replies dropped above.
          if (std::has_single_bit(count))
            VESK_WARN(kDnsServerTarget, "DNS server saturated: {} queries dropped ({} in-flight cap)", count, kDnsInFlightCap);
          break;
        }
        (void)queries.spawn("dns query", query_task(std::move(*permit), server.resolver, server.socket,
                                                    std::vector<std::uint8_t>(datagram.begin(), datagram.end()),
                                                    endpoint_of(from, msg.msg_namelen)));
        break;
      }
    }
  }
}

}  // namespace

asio::awaitable<void> serve_udp(DnsServer server) {
  common::TaskGroup queries(co_await asio::this_coro::executor, kDnsServerTarget, "DNS query task survived a panic");
  // The loop borrows server and queries by reference; both live in this frame, which must last
  // until supervise has finished.
  auto loop = receive_queries(server, queries);
  co_await common::supervise(queries, std::move(loop));
}

}  // namespace vesk::dns
