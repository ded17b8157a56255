/*
 * Relays UDP for one SOCKS5 association. After the reply naming the relay socket, three loops
 * race: one watches the control connection, one receives the client's datagrams and one sweeps
 * sessions. An accepted datagram is queued to the session for its destination or starts one, whose
 * task routes, dials and sends, while a reader task frames the answers and returns them through
 * the shared relay socket. Lifetimes nest: a reader ends with its dialled connection, a session
 * task with the association, and the association with the control connection.
 */
#include "listener/socks5/udp_relay.hpp"

#include "common/asio_frame_warning.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/race.hpp"
#include "common/async/task.hpp"
#include "common/async/task_group.hpp"
#include "common/backoff.hpp"
#include "common/bytes/byte_writer.hpp"
#include "common/ip_addr_asio.hpp"
#include "common/log.hpp"
#include "common/log/escape.hpp"
#include "common/outbound/dial_context.hpp"
#include "common/io_error.hpp"
#include "common/stream/asio_error.hpp"
#include "common/stream/stream_io.hpp"
#include "listener/socks5/udp_sessions.hpp"
#include "protocol/socks5/address.hpp"
#include "protocol/socks5/udp.hpp"
#include "tunnel/dial_deadline.hpp"

namespace vesk::listener::socks5 {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

namespace s5 = protocol::socks5;

constexpr std::string_view kUdpRelayLogTarget = "vesk_listener::socks5";
// The largest UDP payload; one buffer of this size per association and per
// reply reader.
constexpr std::size_t kMaxDatagram = 65'535;
constexpr std::chrono::seconds kSweepInterval{30};
// What the client may send on the control connection is read and dropped
// in pieces of this size.
constexpr std::size_t kControlReadSize = 16;

using RelaySocketPtr = std::shared_ptr<udp::socket>;

// The client chooses the destination name, so it is escaped before it goes into a log line.
std::string escaped_destination(const common::Metadata& m) {
  return common::log::escape_for_log(common::fmt_destination(common::metadata_destination(m)));
}

// socks5_reply_reader sends each datagram of `conn` back to the client in
// SOCKS5 framing, the source the packet connection reports as its address.
// Ends at the first receive or send error.
asio::awaitable<void> socks5_reply_reader(common::ProxyPacketConnPtr conn, RelaySocketPtr relay,
                                          udp::endpoint client, UdpSessionPtr session) {
  std::vector<std::uint8_t> buf(kMaxDatagram);
  UdpPayload out;
  for (;;) {
    auto recv = conn->recv_from(asio::buffer(buf));
    auto received = co_await std::move(recv);
    if (!received) co_return;
    s5::encode_socks5_udp(out, received->source, std::span<const std::uint8_t>(buf.data(), received->len));
    boost::system::error_code ec;
    co_await relay->async_send_to(asio::buffer(out.data(), out.size()), client,
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Cancellation leaves as an exception; another send error just ends the reader, which the
      // forwarder notices through join().
      common::throw_if_cancelled(ec);
      co_return;
    }
    // An answer counts as activity too, stamped from the same clock that is passed to the sweep,
    // so a session whose client only listens is not left with an old time.
    session->touch(tunnel::udp_now_ms());
  }
}

// A dialled session: the packet connection, the snapshot its outbound
// belongs to, and the task reading its answers (aborted with it).
struct Dialled {
  Dialled(common::ProxyPacketConnPtr c, tunnel::RuleMatch m) : conn(std::move(c)), match(std::move(m)) {}
  // Returning a Dialled moves it, and the emptied object's destructor still calls reader.abort(),
  // so a moved-from Child must leave the running task alone.
  Dialled(Dialled&&) noexcept = default;
  // Replacing a connection goes through the optional's reset() and emplace(), so the old reader is
  // aborted by the destructor before a new one is held.
  Dialled& operator=(Dialled&&) = delete;
  ~Dialled() { reader.abort(); }

  common::ProxyPacketConnPtr conn;
  tunnel::RuleMatch match;
  common::TaskGroup::Child reader;
};

// What one session's coroutine holds for its whole life. It is passed on by reference, and
// route_and_dial writes the resolved address back into `metadata`.
struct SessionTask {
  UdpSessionPtr session;
  common::Metadata metadata;
  tunnel::TunnelPtr tunnel;
  RelaySocketPtr relay;
  // The sender of the datagram that opened the session; answers go to it.
  common::SocketAddr client;
};

// route_and_dial: pre-resolve a name, route by mode and rules, dial; the
// reply reader becomes a child of `readers`.
asio::awaitable<std::expected<Dialled, std::string>> route_and_dial(SessionTask& t, const std::string& destination,
                                                                    common::TaskGroup& readers) {
  common::Metadata& m = t.metadata;
  if (!m.host.empty() && !m.destinationIP) {
    if (auto resolver = t.tunnel->current_resolver()) {
      auto lookup = resolver->lookup(std::string(m.host.view()));
      const std::optional<common::IpAddr> ip = co_await std::move(lookup);
      if (ip) {
        VESK_DEBUG(kUdpRelayLogTarget, "pre_resolve: {} -> {}", common::log::escape_for_log(m.host.view()), *ip);
        // Kept in the session's own metadata, so a later re-dial finds the address set and skips
        // the lookup.
        m.destinationIP = *ip;
      }
    }
  }
  // Reached when there is no resolver or the lookup gave nothing. forward_session dereferences
  // destinationIP after a successful dial and relies on this check.
  if (!m.destinationIP) co_return std::unexpected(fmt::format("dst_ip not resolved for {}", destination));

  auto route = t.tunnel->route_by_mode(m);
  tunnel::RuleMatch match = co_await std::move(route);
  if (!match.outbound) co_return std::unexpected(fmt::format("no matching rule for {}", destination));
  VESK_INFO(kUdpRelayLogTarget, "UDP {} --> {} match {}({}) using {}", t.client, destination, match.rule.view(),
            common::log::escape_for_log(match.payload.view()), match.outbound->name());

  common::DialContext ctx;
  const auto deadline = tunnel::dial_deadline_for(ctx);
  auto dial = tunnel::dial_with_deadline(match.outbound->name(), deadline, ctx, match.outbound->dial_udp(m, ctx));
  auto dialled = co_await std::move(dial);
  if (!dialled) co_return std::unexpected(fmt::format("dial_udp via {}: {}", match.outbound->name(), dialled.error()));

  Dialled out(*dialled, std::move(match));
  // Spawned last, when nothing in this function can fail any more, so no error path leaves a
  // reader behind.
  out.reader = readers.spawn("socks5 udp reply reader",
                             socks5_reply_reader(out.conn, t.relay, common::to_asio_endpoint<udp>(t.client), t.session));
  co_return out;
}

// What ended a wait of the forwarder.
struct Woken {
  std::optional<std::optional<UdpPayload>> payload;  // set: a pop completed (none: queue closed)
  std::optional<std::optional<common::JoinError>> reader_end;  // set: the reader ended (none: it completed)
  bool flushed = false;
};

asio::awaitable<Woken> wait_any(UdpSession& session, common::TaskGroup::Child& reader,
                                common::watch::Receiver<std::uint64_t>& flush) {
  auto raced = common::race(session.receiver.recv(), reader.join(), flush.changed());
  auto ended = co_await std::move(raced);
  auto& [popped, joined, changed] = ended.outcomes;
  // Every branch that completed counts, not only the first: a pop that took
  // a payload before it saw the cancellation must not lose it.
  Woken w;
  if (popped) w.payload = std::move(*popped);
  if (joined) w.reader_end = std::move(*joined);
  if (changed && *changed) w.flushed = true;
  co_return w;
}

// forward_session forwards the session's payloads to its destination,
// routing and dialling on the first one and again after the reply reader
// ended or the tunnel flushed the UDP outbound connections.
asio::awaitable<void> forward_session(SessionTask& t, common::TaskGroup& readers) {
  auto flush = t.tunnel->subscribe_udp_flush();
  const std::string destination = escaped_destination(t.metadata);
  std::optional<std::string> end;
  std::optional<Dialled> dialled;

  // Dropping `dialled` is what causes the re-dial. The session and its queue stay, and no new
  // connection is made until a payload needs one.
  const auto reader_ended = [&](const std::optional<common::JoinError>& error) {
    const std::string why =
        error ? fmt::format("reply reader task: {}", error->message()) : std::string("reply reader exited");
    VESK_DEBUG(kUdpRelayLogTarget, "SOCKS5 UDP session to {}: {}; next datagram re-dials", destination, why);
    dialled.reset();
  };
  const auto flushed = [&] {
    VESK_DEBUG(kUdpRelayLogTarget, "SOCKS5 UDP session to {}: outbound sessions flushed; next datagram re-dials",
               destination);
    dialled.reset();
  };

  // Setting `end` here skips the loop and goes straight to the closing steps, so nothing is routed
  // or dialled.
  if (t.tunnel->pre_handle_metadata(t.metadata)) end = "unmapped fake-ip destination";
  while (!end) {
    std::optional<UdpPayload> payload;
    // Taken before the connection is checked. A payload in hand when a dead or flushed connection
    // is dropped is therefore sent over the new one in the same pass.
    if (auto queued = t.session->receiver.try_recv()) payload = std::move(*queued);
    if (dialled) {
      // Looked at without waiting; join() on a finished reader only collects how it ended. If a
      // flush came as well, its mark is cleared before the next dial.
      if (dialled->reader.is_finished()) {
        auto join = dialled->reader.join();
        reader_ended(co_await std::move(join));
      } else if (flush.has_changed().value_or(false)) {
        (void)flush.borrow_and_update();
        flushed();
      }
    }
    if (!payload) {
      if (!dialled) {
        // Without a connection there is no reader to end and nothing to flush, so the queue alone
        // wakes the task.
        auto pop = t.session->receiver.recv();
        payload = co_await std::move(pop);
        if (!payload) break;  // the association dropped the session
      } else {
        auto wait = wait_any(*t.session, dialled->reader, flush);
        Woken w = co_await std::move(wait);
        if (w.reader_end) reader_ended(*w.reader_end);
        else if (w.flushed) flushed();
        // The outer optional says whether the pop completed, the inner one whether it brought a
        // payload. Unset means the reader or a flush woke the task, and the next pass starts over;
        // set but empty means the queue was closed, and the session ends without an error text.
        if (!w.payload) continue;
        if (!*w.payload) break;
        payload = std::move(*w.payload);
      }
    }
    if (!dialled) {
      // A flush before this dial says nothing about it.
      (void)flush.borrow_and_update();
      auto dial = route_and_dial(t, destination, readers);
      auto result = co_await std::move(dial);
      // A failed dial ends the session instead of being retried, and the payload in hand is lost
      // with it.
      if (!result) {
        end = std::move(result.error());
        break;
      }
      dialled.emplace(std::move(*result));
    }
    const common::SocketAddr target{*t.metadata.destinationIP, t.metadata.destinationPort};
    auto send = dialled->conn->send_to(asio::buffer(payload->data(), payload->size()), target);
    auto sent = co_await std::move(send);
    // A failed send leaves through the loop condition, so it gets the same log line and closing
    // steps as a failed dial.
    if (!sent) end = fmt::format("upstream write: {}", sent.error());
  }
  if (end) VESK_DEBUG(kUdpRelayLogTarget, "SOCKS5 UDP session to {}: {}", destination, *end);
  // The flag goes up before the queue is shut, so whoever finds the queue stopped by this call
  // comes after the flag was set. The release order makes this task's earlier writes visible to a
  // thread that reads the flag with acquire.
  t.session->closed.store(true, std::memory_order_release);
  t.session->stop_receiving();
  // Dropping `dialled` aborts the reply reader.
}

// run_udp_session: the session owns its reply readers, so none outlives it.
asio::awaitable<void> run_udp_session(SessionTask t) {
  common::TaskGroup readers(co_await asio::this_coro::executor, kUdpRelayLogTarget, "SOCKS5 UDP reply reader failed");
  // `t` and `readers` are passed by reference and live in this frame, so the forwarder must have
  // ended before the frame goes; awaiting supervise() here sees to that.
  auto forward = forward_session(t, readers);
  auto run = common::supervise(readers, std::move(forward));
  co_await std::move(run);
}

// The state of one association. The loops run on `this`, so the object must stay where it is until
// run() has returned; the caller keeps it in its own coroutine frame. receive_loop and sweep_loop
// both use `sessions_` with no lock taken here, so the executor must not run them in parallel.
class Association {
 public:
  Association(common::ProxyStream& control, common::SocketAddr tcp_peer, RelaySocketPtr relay,
              std::optional<common::SocketAddr> bound, AssociationInbound inbound)
      : control_(control), tcp_peer_(tcp_peer), relay_(std::move(relay)), bound_(bound),
        inbound_(std::move(inbound)),
        session_tasks_(relay_->get_executor(), kUdpRelayLogTarget, "SOCKS5 UDP session task failed"), buf_(kMaxDatagram) {}

  // run relays until the control connection ends, then drops every session.
  asio::awaitable<void> run(common::SocketAddr client) {
    // The receive and sweep loops have no normal way out, so the race ends when watch_control
    // returns or one of the three throws.
    auto raced = common::race(watch_control(), receive_loop(), sweep_loop());
    auto ended = co_await std::move(raced);
    const auto& [control_end, receive_end, sweep_end] = ended.outcomes;
    VESK_DEBUG(kUdpRelayLogTarget, "SOCKS5 UDP ASSOCIATE from {} closed; tearing down {} sessions", client,
               sessions_.size());
    // All teardown comes before an error is thrown on, so the session tasks have been closed
    // before the members they were started from go away.
    sessions_.clear();
    auto closing = session_tasks_.close();
    co_await std::move(closing);
    // A loop that lost the race ends with operation_aborted, which is expected and swallowed here.
    // Other errors are thrown on, the first one found in the order control, receive, sweep.
    for (const auto& e : {common::error_of(control_end), common::error_of(receive_end), common::error_of(sweep_end)}) {
      if (!e) continue;
      try {
        std::rethrow_exception(e);
      } catch (const boost::system::system_error& cancelled) {
        if (cancelled.code() != asio::error::operation_aborted) throw;
      }
    }
  }

 private:
  asio::awaitable<void> watch_control() {
    std::array<std::uint8_t, kControlReadSize> discard{};
    try {
      for (;;) {
        auto read = control_.read(asio::buffer(discard));
        // Zero bytes is the end of the control connection, and in SOCKS5 the association lives
        // only as long as that connection.
        if (co_await std::move(read) == 0) co_return;
      }
    } catch (const common::IoError&) {
      // A failed control connection ends the association like its end.
    }
  }

  asio::awaitable<void> receive_loop() {
    // Lives outside the loop so that errors in a row share one delay; a datagram received puts it
    // back to its initial value.
    std::chrono::nanoseconds delay = common::kBackoffInitial;
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      const std::size_t n = co_await relay_->async_receive_from(asio::buffer(buf_), from,
                                                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // Cancellation has to leave here, or the endless loop would treat it as one more receive
        // error and go on.
        common::throw_if_cancelled(ec);
        const common::IoError error = common::io_error_from(ec);
        if (common::is_transient_socket_error(error)) {
          VESK_DEBUG(kUdpRelayLogTarget, "SOCKS5 UDP recv error: {}", error.message());
        } else {
          VESK_WARN(kUdpRelayLogTarget, "SOCKS5 UDP recv error: {}", error.message());
        }
        auto wait = common::backoff_wait(delay, error);
        co_await std::move(wait);
        continue;
      }
      delay = common::kBackoffInitial;
      // The span points into `buf_`, which the next receive overwrites. dispatch() does not
      // suspend, and a new session gets its own copy of the bytes.
      dispatch(common::from_asio_endpoint(from), std::span<const std::uint8_t>(buf_.data(), n));
    }
  }

  asio::awaitable<void> sweep_loop() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(kSweepInterval);
      // Throws when cancelled, which is the only way out of this loop.
      co_await timer.async_wait(asio::use_awaitable);
      sessions_.sweep(tunnel::udp_now_ms());
    }
  }

  // Each failed check drops the datagram without an answer to the client. The source is checked
  // before the header, and the header before binding, so neither a foreign sender nor a malformed
  // datagram can tie the association to an endpoint.
  void dispatch(common::SocketAddr source, std::span<const std::uint8_t> datagram) {
    // An IPv4-mapped source is reduced to plain IPv4, the form `tcp_peer_` already has. Ports are
    // not compared, since the client's UDP port has nothing to do with its TCP port.
    if (source.ip.to_canonical() != tcp_peer_.ip) {
      VESK_DEBUG(kUdpRelayLogTarget, "SOCKS5 UDP ignoring source {}: TCP peer is {}", source, tcp_peer_);
      return;
    }
    // Here the port counts too: a second socket on the client's own host is ignored once the
    // association is bound.
    if (bound_ && source != *bound_) {
      VESK_DEBUG(kUdpRelayLogTarget, "SOCKS5 UDP ignoring source {}: association is bound to {}", source, *bound_);
      return;
    }
    auto header = s5::parse_socks5_udp_header(datagram);
    if (!header) {
      VESK_DEBUG(kUdpRelayLogTarget, "SOCKS5 UDP datagram from {}: {}", source, header.error());
      return;
    }
    // The first well-formed datagram from the client's IP ties the association to its sender.
    if (!bound_) bound_ = source;
    // A destination can parse and still give no session key; the binding made just above stands
    // all the same.
    auto key = session_key(header->destination);
    if (!key) {
      VESK_DEBUG(kUdpRelayLogTarget, "SOCKS5 UDP datagram from {}: {}", source, key.error());
      return;
    }
    const auto payload = datagram.subspan(header->payload_offset);
    const std::uint64_t now = tunnel::udp_now_ms();
    switch (sessions_.push_to_session(*key, payload, now)) {
      case PushResult::Delivered: return;
      // The new datagram is dropped rather than waited for, so one slow destination does not hold
      // up the receive loop for the others.
      case PushResult::QueueFull:
        VESK_DEBUG(kUdpRelayLogTarget, "SOCKS5 UDP session queue full: dropping datagram");
        return;
      case PushResult::Missing: break;
    }
    create_session(source, std::move(*key), payload, now);
  }

  void create_session(common::SocketAddr source, UdpSessionKey key, std::span<const std::uint8_t> payload,
                      std::uint64_t now) {
    common::Metadata m = common::default_metadata();
    m.network = common::Network::Udp;
    m.type = common::InboundType::Socks5;
    m.sourceIP = source.ip;
    m.sourcePort = source.port;
    if (const auto* sa = std::get_if<common::SocketAddr>(&key)) {
      m.destinationIP = sa->ip;
      m.destinationPort = sa->port;
    } else {
      const auto& d = std::get<s5::Socks5Domain>(key);
      m.host = common::ShortText(d.host);
      m.destinationPort = d.port;
    }
    m.inboundName = common::ShortText(inbound_.name);
    m.inboundPort = inbound_.inbound_port;
    if (inbound_.user) m.inboundUser = common::ShortText(*inbound_.user);
    // Checked before a session is made, so a refused destination takes no place in the table and
    // starts no task.
    if (inbound_.tunnel->pre_handle_metadata(m)) {
      VESK_DEBUG(kUdpRelayLogTarget, "socks5 udp: drop datagram to unmapped fake-ip {}:{}",
                 m.destinationIP ? m.destinationIP->to_string() : std::string(), m.destinationPort);
      return;
    }
    sessions_.make_room();
    auto session = std::make_shared<UdpSession>(now);
    // Queued before the task is spawned, so the forwarder finds its first payload at once. The
    // bytes are copied because the span points into the shared receive buffer.
    if (!session->sender->try_send(UdpPayload(payload.begin(), payload.end()))) {
      VESK_DEBUG(kUdpRelayLogTarget, "SOCKS5 UDP datagram from {}: fresh session queue rejected payload", source);
      return;
    }
    (void)session_tasks_.spawn("udp session",
                               run_udp_session(SessionTask{session, std::move(m), inbound_.tunnel, relay_, source}));
    // The task already has its own copy of the pointer, so the table's can be moved in; both share
    // the session from here on.
    sessions_.insert(std::move(key), std::move(session));
  }

  // Owned by the caller, who must keep it alive until run() has returned.
  common::ProxyStream& control_;
  // Canonical (an IPv4-mapped peer is compared as IPv4).
  const common::SocketAddr tcp_peer_;
  // Must stay declared ahead of `session_tasks_`, whose initialiser takes its executor from this
  // socket. It is shared with the reply readers, which send through it.
  RelaySocketPtr relay_;
  // The one endpoint datagrams are accepted from. It comes from the request or from the first
  // well-formed datagram, and once set it is not changed.
  std::optional<common::SocketAddr> bound_;
  AssociationInbound inbound_;
  // Owns the session tasks: they end with the association.
  common::TaskGroup session_tasks_;
  UdpSessionTable sessions_;
  std::vector<std::uint8_t> buf_;
};

// initial_binding: the endpoint the request ties the association to, if any.
std::optional<common::SocketAddr> initial_binding(const s5::Socks5Addr& requested, const common::IpAddr& peer_ip) {
  // With the client's own IP and port 5000 requested, the association is bound to that pair at
  // once. The client's IP with port 0, or an IP other than the client's, gives no binding. An
  // unspecified IP or a name counts by its port alone: 5000 gives the client's IP with 5000, and 0
  // gives none.
  if (const auto* sa = std::get_if<common::SocketAddr>(&requested); sa && !sa->ip.is_unspecified()) {
    if (sa->ip.to_canonical() == peer_ip && sa->port != 0) return common::SocketAddr{peer_ip, sa->port};
    return std::nullopt;
  }
  const std::uint16_t port = std::visit([](const auto& a) { return a.port; }, requested);
  if (port != 0) return common::SocketAddr{peer_ip, port};
  return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> run_socks5_association(
    common::ProxyStream& control, const std::expected<common::SocketAddr, std::string>& control_local,
    common::SocketAddr client, s5::UdpAssociateRequest request, AssociationInbound inbound) {
  // A local address that could not be had is reported here, before a socket is opened or a reply
  // written.
  if (!control_local) co_return std::unexpected(control_local.error());
  // A dual-stack listener sees IPv4 clients as IPv4-mapped: the relay
  // speaks to them over IPv4.
  const common::IpAddr local_ip = control_local->ip.to_canonical();
  auto relay = std::make_shared<udp::socket>(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port, which is read back below and told to the client in
  // the reply.
  const udp::endpoint relay_bind(common::to_asio_address(local_ip), 0);
  relay->open(relay_bind.protocol(), ec);
  // Each step runs only if the one before it succeeded, so `ec` keeps the first error and one
  // check after the last step covers them all.
  if (!ec) relay->bind(relay_bind, ec);
  udp::endpoint relay_local;
  if (!ec) relay_local = relay->local_endpoint(ec);
  if (ec) co_return std::unexpected(common::io_error_from(ec).message());
  const common::SocketAddr relay_addr = common::from_asio_endpoint(relay_local);

  // 05 00 00, then the relay's address and port.
  common::ByteWriter reply(3 + s5::socks5_addr_len(relay_addr));
  // For an IPv4 relay the reply comes to 10 bytes: three here, then the type byte, 4 bytes of
  // address and 2 of port.
  reply.put_u8(s5::kSocks5Version);
  reply.put_u8(0x00);
  reply.put_u8(0x00);
  s5::put_socks5_addr(reply, relay_addr);
  auto bytes = reply.finish();
  std::optional<common::IoError> write_failed;
  try {
    // Sent only once the socket is bound, so datagrams the client sends on seeing the reply wait
    // in the socket until the receive loop starts.
    auto write = common::write_all(control, asio::buffer(bytes->data(), bytes->size()));
    co_await std::move(write);
  } catch (const common::IoError& e) {
    write_failed = e;
  }
  if (write_failed) co_return std::unexpected(write_failed->message());
  VESK_DEBUG(kUdpRelayLogTarget, "SOCKS5 UDP ASSOCIATE from {}: relay bound on {}", client, relay_addr);

  // Canonical like the relay's own address, because dispatch() compares this IP with canonical
  // sources.
  const common::SocketAddr tcp_peer{client.ip.to_canonical(), client.port};
  Association association(control, tcp_peer, relay, initial_binding(request.requested, tcp_peer.ip),
                          std::move(inbound));
  auto run = association.run(client);
  co_await std::move(run);
  co_return std::expected<void, std::string>{};
}

}  // namespace vesk::listener::socks5
