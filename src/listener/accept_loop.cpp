#include "listener/accept_loop.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/async/task_group.hpp"
#include "common/backoff.hpp"
#include "common/ip_addr_asio.hpp"
#include "common/log.hpp"
#include "common/stream/asio_error.hpp"
#include "common/stream/tcp_stream.hpp"
#include "listener/tproxy.hpp"

namespace vesk::listener {
namespace {

namespace asio = boost::asio;
using common::log::Level;

// The two kinds' lines differ only in these words:
//   "Mixed listener '{}' on {} (max_connections={})"
//   "TProxy listener '{}' started on {} (max_connections={})"
//   "{kind} listener '{}' saturated at {} concurrent connections; new clients will queue"
//   "{kind} listener '{}' has free capacity again"
//   "{kind} listener '{}' accept error: {}"
struct KindTexts {
  std::string_view target;
  std::string_view label;
  std::string_view started_on;
};

KindTexts texts_of(AcceptLoopKind kind) {
  switch (kind) {
    case AcceptLoopKind::TProxy:
      return {"vesk_listener::tproxy", "TProxy listener", "started on"};
    case AcceptLoopKind::Mixed:
      break;
  }
  return {"vesk_listener::mixed", "Mixed listener", "on"};
}

// Keeps the handler alive for the whole connection, also after the loop
// that spawned it has ended.
asio::awaitable<void> run_connection(std::shared_ptr<const ConnectionHandler> handler, InboundContext context) {
  auto served = (*handler)(std::move(context));
  co_await std::move(served);
}

// local_address_of: the accepted socket's local address, or the error text.
std::expected<common::SocketAddr, std::string> local_address_of(const asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) return std::unexpected(common::io_error_from(ec).message());
  return common::from_asio_endpoint(local);
}

// The loop proper (the algorithm's step 4): runs until cancelled, each
// connection a child of `connections`.
asio::awaitable<void> accept_connections(const InboundListener& listener, AcceptLoopKind kind, const KindTexts& t,
                                         const common::SocketAddr& local, ConnectionHandler handler,
                                         common::TaskGroup& connections) {
  const std::size_t limit = listener.max_connections;
  // Only this loop acquires; connection tasks give permits back by ending.
  const std::shared_ptr<common::Semaphore> slots = limit > 0 ? std::make_shared<common::Semaphore>(limit) : nullptr;
  const auto shared_handler = std::make_shared<const ConnectionHandler>(std::move(handler));
  std::chrono::nanoseconds delay = common::kBackoffInitial;
  bool saturated = false;

  for (;;) {
    common::OwnedSemaphorePermit permit;
    if (slots) {
      if (slots->available_permits() == 0 && !saturated) {
        VESK_WARN(t.target, "{} '{}' saturated at {} concurrent connections; new clients will queue", t.label,
                  listener.name, limit);
        saturated = true;
      }
      auto acquire = common::Semaphore::acquire_owned(slots);
      auto acquired = co_await std::move(acquire);
      if (!acquired) co_return;  // the semaphore is never closed
      permit = std::move(*acquired);
      if (saturated) {
        VESK_DEBUG(t.target, "{} '{}' has free capacity again", t.label, listener.name);
        saturated = false;
      }
    }

    auto accept = listener.listener->accept();
    auto accepted = co_await std::move(accept);
    if (!accepted) {
      permit = common::OwnedSemaphorePermit{};
      const common::IoError& err = accepted.error();
      const Level level = common::is_transient_socket_error(err) ? Level::Debug : Level::Error;
      VESK_LOG(level, t.target, "{} '{}' accept error: {}", t.label, listener.name, err.message());
      auto wait = common::backoff_wait(delay, err);
      co_await std::move(wait);
      continue;
    }

    delay = common::kBackoffInitial;
    // Read what only the socket knows before it becomes a stream.
    asio::ip::tcp::socket& socket = accepted->socket;
    std::expected<common::SocketAddr, std::string> socket_local = local_address_of(socket);
    std::expected<common::SocketAddr, std::string> original = std::unexpected(std::string(kNotRedirected));
    if (kind == AcceptLoopKind::TProxy) original = original_destination_of(socket);
    InboundContext context{
        .stream = std::make_unique<common::TcpStream>(std::move(socket)),
        .peer = accepted->peer,
        .local = std::move(socket_local),
        .original_destination = std::move(original),
        .name = listener.name,
        .tunnel = listener.tunnel,
        .sniffer = listener.sniffer,
        .authenticator = listener.authenticator,
        .inbound_port = local.port,
        .permit = std::move(permit),
    };
    (void)connections.spawn("connection", run_connection(shared_handler, std::move(context)));
  }
}

}  // namespace

asio::awaitable<void> accept_loop(InboundListener listener, AcceptLoopKind kind, ConnectionHandler handler) {
  const KindTexts t = texts_of(kind);
  const common::SocketAddr local = listener.listener->local_address().value_or(listener.bind_address);
  const std::size_t limit = listener.max_connections;
  if (limit > 0)
    VESK_INFO(t.target, "{} '{}' {} {} (max_connections={})", t.label, listener.name, t.started_on, local, limit);
  else
    VESK_INFO(t.target, "{} '{}' {} {} (max_connections=unlimited)", t.label, listener.name, t.started_on, local);

  common::TaskGroup connections(co_await asio::this_coro::executor, t.target,
                                fmt::format("{} '{}' connection task failed", t.label, listener.name));
  auto loop = accept_connections(listener, kind, t, local, std::move(handler), connections);
  co_await common::supervise(connections, std::move(loop));
}

}  // namespace vesk::listener
