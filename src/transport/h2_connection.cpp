#include "transport/h2_connection.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include "common/asio_frame_warning.hpp"
#include "common/async/race.hpp"
#include "common/stream/stream_io.hpp"
#include "transport/h2_session_state.hpp"

namespace asio = boost::asio;

namespace vesk::transport {

using common::detail::throw_cancelled;
using common::detail::Wake;
using common::detail::WakeList;

namespace {

// Bytes read from the inner stream per call into the session.
constexpr std::size_t kReadChunk = 64 * 1024;
// Frames gathered from the session before they are written out in one go:
// room for one whole write (64 KiB of DATA) with the frames around it.
constexpr std::size_t kWriteBatch = 128 * 1024;
constexpr const char* kConnectionClosed = "h2 connection closed";

H2Error library_error(std::string_view what, long code) {
  return H2Error::library(fmt::format("{}: {}", what, nghttp2_strerror(static_cast<int>(code))));
}

}  // namespace

H2Connection::~H2Connection() {
  if (session != nullptr) nghttp2_session_del(session);
}

void kick_locked(H2Connection& c) {
  c.kicked = true;
  if (!c.idle_waiting) return;
  c.idle_waiting = false;
  // The channel belongs to the driver's strand: the send runs there. (A
  // post that the io_context never runs is destroyed with it.)
  asio::post(c.idle->get_executor(), [idle = c.idle] { idle->try_send(boost::system::error_code()); });
}

void queue_locked(H2Connection& c, const std::shared_ptr<H2ExchangeState>& st) {
  if (!st->dirty) {
    st->dirty = true;
    c.dirty.push_back(st);
  }
  kick_locked(c);
}

namespace {

// ---- Shared-state helpers (connection mutex held) ----


void wake_stream_locked(H2ExchangeState& st, WakeList& wake) {
  st.readers.pop_all(wake, Wake::Ready);
  st.writers.pop_all(wake, Wake::Ready);
}

void deactivate_locked(H2Connection& c, H2ExchangeState& st, WakeList& wake) {
  if (!st.active) return;
  st.active = false;
  --c.active_streams;
  c.ready_waiters.pop_all(wake, Wake::Ready);
}

// fail_locked makes `e` the connection's failure and fails every open stream.
void fail_locked(H2Connection& c, H2Error e, WakeList& wake) {
  if (!c.failure) c.failure = std::move(e);
  for (auto& [id, st] : c.streams) {
    if (!st->error && !st->closed) st->error = *c.failure;
    wake_stream_locked(*st, wake);
  }
  c.ready_waiters.pop_all(wake, Wake::Ready);
  kick_locked(c);
}

void fail(H2Connection& c, H2Error e) {
  WakeList wake;
  std::lock_guard lock(c.mutex);
  fail_locked(c, std::move(e), wake);
}

// end_connection runs when the driver stops, however it stops.
void end_connection(H2Connection& c) {
  // The streams go after the lock is released: a stream state destroyed here
  // takes its wait queues' cancellation locks, which a cancellation holds
  // while it takes the connection's mutex.
  std::unordered_map<std::int32_t, std::shared_ptr<H2ExchangeState>> streams;
  std::vector<std::shared_ptr<H2ExchangeState>> dirty;
  WakeList wake;
  std::lock_guard lock(c.mutex);
  fail_locked(c, H2Error::io(common::IoError(common::IoErrorKind::BrokenPipe, kConnectionClosed)), wake);
  c.ended = true;
  for (auto& [id, st] : c.streams) {
    st->closed = true;
    deactivate_locked(c, *st, wake);
  }
  streams.swap(c.streams);
  c.inner.reset();  // when the driver never ran
  c.idle_waiting = false;
  c.idle.reset();
  // Requests still waiting for submission learn of the end.
  for (auto& st : c.dirty) wake_stream_locked(*st, wake);
  dirty.swap(c.dirty);
}

std::shared_ptr<H2ExchangeState> find_stream(H2Connection& c, std::int32_t id) {
  auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : it->second;
}

// ---- Session callbacks (driver, inside mem_recv / mem_send) ----

H2Connection& conn_of(void* user) { return *static_cast<H2Connection*>(user); }

ssize_t read_request_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void* user) {
  H2Connection& c = conn_of(user);
  auto& st = *static_cast<H2ExchangeState*>(source->ptr);
  WakeList wake;
  std::lock_guard lock(c.mutex);
  if (st.owned_pending()) {
    const std::size_t n = std::min(length, st.owned.size() - st.owned_pos);
    std::memcpy(buf, st.owned.data() + st.owned_pos, n);
    st.owned_pos += n;
    if (!st.owned_pending()) {
      H2Payload().swap(st.owned);
      st.owned_pos = 0;
      st.writers.pop_all(wake, Wake::Ready);
    }
    return static_cast<ssize_t>(n);
  }
  if (st.offer != nullptr && st.taken < st.offer_len) {
    // `length` already respects the peer's stream and connection windows.
    const std::size_t n = std::min(length, st.offer_len - st.taken);
    std::memcpy(buf, st.offer + st.taken, n);
    if (st.taken == 0) c.framed.push_back(find_stream(c, stream_id));
    st.taken += n;
    return static_cast<ssize_t>(n);
  }
  if (st.finish_requested && st.offer == nullptr && !st.owned_pending()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  // Nothing to frame until the next write or finish resumes us.
  return NGHTTP2_ERR_DEFERRED;
}

int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type == NGHTTP2_PUSH_PROMISE) {
    // We never asked for pushed responses; refuse them rather than hold them.
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->push_promise.promised_stream_id,
                              NGHTTP2_REFUSED_STREAM);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (auto st = find_stream(conn_of(user), frame->hd.stream_id)) st->pending_status = 0;
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  H2Connection& c = conn_of(user);
  auto st = find_stream(c, frame->hd.stream_id);
  if (!st) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && !n.starts_with(':')) {
    // The fields that end the response (trailers, or a head without body)
    // are kept for the reader; gRPC carries its call status there.
    std::lock_guard lock(c.mutex);
    st->trailer_bytes += namelen + valuelen;
    // Resets the stream (INTERNAL_ERROR) rather than hold without bound.
    if (st->trailer_bytes > kMaxTrailerBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    st->trailers.emplace_back(n, std::string_view(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }
  if (n != ":status") return 0;
  // The library has checked the field's form (three digits) already.
  const char* v = reinterpret_cast<const char*>(value);
  std::uint16_t status = 0;
  if (std::from_chars(v, v + valuelen, status).ec == std::errc()) st->pending_status = status;
  return 0;
}

int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  H2Connection& c = conn_of(user);
  WakeList wake;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: {
      auto st = find_stream(c, frame->hd.stream_id);
      if (!st) return 0;
      std::lock_guard lock(c.mutex);
      // Informational (1xx) heads are skipped; trailers carry no status.
      if (frame->hd.type == NGHTTP2_HEADERS && !st->status && st->pending_status >= 200)
        st->status = st->pending_status;
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->body_ended = true;
      st->readers.pop_all(wake, Wake::Ready);
      return 0;
    }
    case NGHTTP2_SETTINGS: {
      if (frame->hd.flags & NGHTTP2_FLAG_ACK) return 0;
      std::lock_guard lock(c.mutex);
      c.settings_seen = true;
      c.peer_max_streams = nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
      c.ready_waiters.pop_all(wake, Wake::Ready);
      return 0;
    }
    case NGHTTP2_RST_STREAM:
      if (auto st = find_stream(c, frame->hd.stream_id)) st->peer_reset = frame->rst_stream.error_code;
      return 0;
    case NGHTTP2_GOAWAY: {
      std::lock_guard lock(c.mutex);
      c.goaway_received = frame->goaway.error_code;
      c.ready_waiters.pop_all(wake, Wake::Ready);
      return 0;
    }
    default:
      return 0;
  }
}

int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                       std::size_t len, void* user) {
  H2Connection& c = conn_of(user);
  auto st = find_stream(c, stream_id);
  WakeList wake;
  std::lock_guard lock(c.mutex);
  if (!st || st->released) {
    c.orphan_bytes += len;
    return 0;
  }
  st->inbox.emplace_back(data, data + len);
  st->inbox_bytes += len;
  st->readers.pop_all(wake, Wake::Ready);
  return 0;
}

// close_cause: why a stream closed, or nothing when it closed cleanly.
std::optional<H2Error> close_cause(const H2Connection& c, const H2ExchangeState& st, std::uint32_t code) {
  if (st.peer_reset) return H2Error::reset(*st.peer_reset, H2Error::Initiator::Remote);
  if (code == NGHTTP2_REFUSED_STREAM && c.goaway_received)
    return H2Error::go_away(*c.goaway_received, H2Error::Initiator::Remote);
  if (code != NGHTTP2_NO_ERROR && c.goaway_sent) return H2Error::go_away(*c.goaway_sent, H2Error::Initiator::Local);
  if (code != NGHTTP2_NO_ERROR || !st.body_ended) return H2Error::reset(code, H2Error::Initiator::Local);
  return std::nullopt;
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t code, void* user) {
  H2Connection& c = conn_of(user);
  auto st = find_stream(c, stream_id);
  if (!st) return 0;
  c.streams.erase(stream_id);
  WakeList wake;
  std::lock_guard lock(c.mutex);
  st->closed = true;
  if (!st->error) st->error = close_cause(c, *st, code);
  deactivate_locked(c, *st, wake);
  wake_stream_locked(*st, wake);
  return 0;
}

int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type == NGHTTP2_GOAWAY) conn_of(user).goaway_sent = frame->goaway.error_code;
  return 0;
}

int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int lib_error, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  H2Connection& c = conn_of(user);
  auto st = find_stream(c, frame->hd.stream_id);
  if (!st) return 0;
  c.streams.erase(frame->hd.stream_id);
  WakeList wake;
  std::lock_guard lock(c.mutex);
  st->closed = true;
  if (!st->error) st->error = library_error("request not sent", lib_error);
  deactivate_locked(c, *st, wake);
  wake_stream_locked(*st, wake);
  return 0;
}

// ---- The driver's work on behalf of request streams ----

void submit_locked(H2Connection& c, const std::shared_ptr<H2ExchangeState>& st) {
  const H2RequestHead head = std::move(*st->to_submit);
  st->to_submit.reset();
  std::vector<nghttp2_nv> nva;
  nva.reserve(4 + head.headers.size());
  auto add = [&](std::string_view name, std::string_view value) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  };
  add(":method", head.method);
  add(":scheme", head.target.scheme);
  add(":authority", head.target.authority);
  add(":path", head.target.path);
  for (const auto& [name, value] : head.headers) add(name, value);
  nghttp2_data_provider body{};
  body.source.ptr = st.get();
  body.read_callback = read_request_body;
  const std::int32_t id = nghttp2_submit_request(c.session, nullptr, nva.data(), nva.size(), &body, st.get());
  st->submitted = true;
  if (id < 0) {
    st->error = library_error("request not submitted", id);
    st->closed = true;
    return;
  }
  st->id = id;
  st->active = true;
  ++c.active_streams;
  c.streams.emplace(id, st);
}

void release_locked(H2Connection& c, H2ExchangeState& st) {
  st.release_done = true;
  if (st.to_submit) {
    st.to_submit.reset();  // never reached the session
  } else if (st.id != 0 && !st.closed) {
    nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
  }
  c.orphan_bytes += st.inbox_bytes + st.to_consume;
  H2Payload().swap(st.owned);
  st.owned_pos = 0;
  st.inbox.clear();
  st.inbox_bytes = 0;
  st.to_consume = 0;
}

void run_commands(H2Connection& c) {
  // Released streams may be destroyed with `work`: after the unlock (see
  // end_connection).
  std::vector<std::shared_ptr<H2ExchangeState>> work;
  WakeList wake;
  std::lock_guard lock(c.mutex);
  work.swap(c.dirty);
  for (auto& st : work) {
    st->dirty = false;
    if (st->released) {
      if (!st->release_done) release_locked(c, *st);
      continue;
    }
    if (st->to_submit) {
      submit_locked(c, st);
      wake_stream_locked(*st, wake);
    }
    if (st->to_consume != 0) {
      nghttp2_session_consume_connection(c.session, st->to_consume);
      if (!st->closed) nghttp2_session_consume_stream(c.session, st->id, st->to_consume);
      st->to_consume = 0;
    }
    // A new offer or finish for a data source that waits; fails harmlessly
    // when it does not.
    if ((st->offer != nullptr || st->owned_pending() || st->finish_requested) && st->id != 0 && !st->closed)
      nghttp2_session_resume_data(c.session, st->id);
  }
  if (c.orphan_bytes != 0) {
    nghttp2_session_consume_connection(c.session, c.orphan_bytes);
    c.orphan_bytes = 0;
  }
  // Nobody can use the connection any more: end it as HTTP/2 asks.
  if (!c.terminating && c.senders == 0 && c.live_exchanges == 0) {
    c.terminating = true;
    nghttp2_session_terminate_session(c.session, NGHTTP2_NO_ERROR);
  }
}

// after_receive gives back what dropped streams received and lets the
// writer run: the session may owe acknowledgements and window updates.
void after_receive(H2Connection& c) {
  std::lock_guard lock(c.mutex);
  if (c.orphan_bytes != 0) {
    nghttp2_session_consume_connection(c.session, c.orphan_bytes);
    c.orphan_bytes = 0;
  }
  kick_locked(c);
}

// release_framed lets the writers go whose bytes went into the frames just
// gathered. Until a writer withdraws its offer, a window update may still
// let the session take more of it; the writer reports what was taken then.
void release_framed(H2Connection& c) {
  std::vector<std::shared_ptr<H2ExchangeState>> framed;  // destroyed after the unlock
  WakeList wake;
  std::lock_guard lock(c.mutex);
  for (const auto& st : c.framed) {
    if (!st) continue;
    st->offer_done = true;
    st->writers.pop_all(wake, Wake::Ready);
  }
  framed.swap(c.framed);
}

// collect_output gathers frames from the session into `out`.
std::optional<H2Error> collect_output(H2Connection& c, std::vector<std::uint8_t>& out) {
  while (out.size() < kWriteBatch) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(c.session, &data);
    if (n < 0) return library_error("send failed", n);
    if (n == 0) break;
    out.insert(out.end(), data, data + n);
  }
  return std::nullopt;
}

// wait_for_kick returns at once when work came in meanwhile, else once a
// kick arrives. Throws operation_aborted when the driver is cancelled.
asio::awaitable<void> wait_for_kick(H2Connection& c) {
  {
    std::lock_guard lock(c.mutex);
    if (c.kicked) co_return;
    c.idle_waiting = true;
  }
  boost::system::error_code ec;
  auto wait = c.idle->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(wait);
  std::lock_guard lock(c.mutex);
  c.idle_waiting = false;
  // Ended without a kick, the wait was cancelled (the channel has its own
  // code for that).
  if (!c.kicked) throw_cancelled();
}

asio::awaitable<void> read_loop(H2Connection& c, common::ProxyStream& inner) {
  std::vector<std::uint8_t> buf(kReadChunk);
  for (;;) {
    std::size_t n = 0;
    try {
      n = co_await inner.read(asio::buffer(buf));
    } catch (const common::IoError& e) {
      fail(c, H2Error::io(e));
      co_return;
    }
    if (n == 0) {
      fail(c, H2Error::io(common::IoError(common::IoErrorKind::BrokenPipe, kConnectionClosed)));
      co_return;
    }
    const ssize_t rv = nghttp2_session_mem_recv(c.session, buf.data(), n);
    if (rv < 0) {
      fail(c, library_error("receive failed", rv));
      co_return;
    }
    after_receive(c);
  }
}

// write_loop returns true when the session finished cleanly.
asio::awaitable<bool> write_loop(H2Connection& c, common::ProxyStream& inner) {
  std::vector<std::uint8_t> out;
  out.reserve(kWriteBatch);
  for (;;) {
    {
      std::lock_guard lock(c.mutex);
      if (c.failure) co_return false;
      c.kicked = false;  // taken now, before the work it asks for
    }
    run_commands(c);
    out.clear();
    if (auto err = collect_output(c, out)) {
      fail(c, std::move(*err));
      co_return false;
    }
    release_framed(c);
    if (!out.empty()) {
      try {
        co_await common::write_all(inner, asio::buffer(out));
      } catch (const common::IoError& e) {
        fail(c, H2Error::io(e));
        co_return false;
      }
      continue;
    }
    if (nghttp2_session_want_read(c.session) == 0 && nghttp2_session_want_write(c.session) == 0) co_return true;
    auto idle = wait_for_kick(c);
    co_await std::move(idle);
  }
}

struct CallbacksFree {
  void operator()(nghttp2_session_callbacks* cbs) const noexcept { nghttp2_session_callbacks_del(cbs); }
};
struct OptionFree {
  void operator()(nghttp2_option* opt) const noexcept { nghttp2_option_del(opt); }
};

asio::awaitable<std::optional<H2Error>> wait_ready_state(H2Connection& c) {
  auto wait = wait_until(c.ready_waiters, [&] {
    return c.failure || c.goaway_received || (c.settings_seen && c.active_streams < c.peer_max_streams);
  });
  if (!co_await std::move(wait)) throw_cancelled();
  std::lock_guard lock(c.mutex);
  if (c.failure) co_return *c.failure;
  if (c.goaway_received) co_return H2Error::go_away(*c.goaway_received, H2Error::Initiator::Remote);
  co_return std::nullopt;
}

}  // namespace

// ---- Handshake, driver, readiness ----

asio::awaitable<std::expected<H2ClientHandshake, H2Error>> h2_handshake(common::BoxedStream inner) {
  auto c = std::make_shared<H2Connection>();
  nghttp2_session_callbacks* raw_cbs = nullptr;
  nghttp2_option* raw_opt = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&raw_cbs); rv != 0) co_return std::unexpected(library_error("session", rv));
  std::unique_ptr<nghttp2_session_callbacks, CallbacksFree> cbs(raw_cbs);
  if (int rv = nghttp2_option_new(&raw_opt); rv != 0) co_return std::unexpected(library_error("session", rv));
  std::unique_ptr<nghttp2_option, OptionFree> opt(raw_opt);
  nghttp2_session_callbacks_set_on_begin_headers_callback(raw_cbs, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(raw_cbs, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(raw_cbs, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw_cbs, on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(raw_cbs, on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(raw_cbs, on_frame_send);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(raw_cbs, on_frame_not_send);
  // Receive windows move only when readers take the data (see data()).
  nghttp2_option_set_no_auto_window_update(raw_opt, 1);
  if (int rv = nghttp2_session_client_new2(&c->session, raw_cbs, c.get(), raw_opt); rv != 0)
    co_return std::unexpected(library_error("session", rv));
  // No entries: the library's (and the protocol's) defaults; see the header.
  if (int rv = nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, nullptr, 0); rv != 0)
    co_return std::unexpected(library_error("settings", rv));
  std::vector<std::uint8_t> out;
  if (auto err = collect_output(*c, out)) co_return std::unexpected(std::move(*err));
  try {
    co_await common::write_all(*inner, asio::buffer(out));
  } catch (const common::IoError& e) {
    co_return std::unexpected(H2Error::io(e));
  }
  c->inner = std::move(inner);
  H2SendRequest sender(c);
  co_return H2ClientHandshake{std::move(sender), std::move(c)};
}

namespace {

// DriverClaim ends the connection when the driver's frame goes, also when the
// task is dropped before it ever ran.
class DriverClaim {
 public:
  explicit DriverClaim(std::shared_ptr<H2Connection> c) : c_(std::move(c)) {}
  DriverClaim(DriverClaim&& other) noexcept = default;
  DriverClaim& operator=(DriverClaim&&) = delete;
  ~DriverClaim() {
    if (c_) end_connection(*c_);
  }
  H2Connection& connection() const noexcept { return *c_; }

 private:
  std::shared_ptr<H2Connection> c_;
};

asio::awaitable<void> drive(DriverClaim claim) {
  H2Connection& c = claim.connection();
  common::BoxedStream inner = std::move(c.inner);
  if (!inner) co_return;
  auto idle = std::make_shared<H2IdleChannel>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(c.mutex);
    c.idle = std::move(idle);
  }
  // The first loop to end without an exception ends the other; when both
  // fail, the first failure ends the driver.
  const auto on_success = [](std::size_t, const std::exception_ptr& e) { return e == nullptr; };
  auto loops = common::race_when(on_success, read_loop(c, *inner), write_loop(c, *inner));
  const auto ended = co_await std::move(loops);
  const auto& [read_end, write_end] = ended.outcomes;
  if (!read_end && !write_end) std::rethrow_exception(ended.order[0] == 0 ? read_end.error() : write_end.error());
  // Which loop's end counts: the first that completed.
  const bool write_won = write_end && (ended.order[0] == 1 || !read_end);
  if (write_won && *write_end) {
    // Finished cleanly (GOAWAY sent): close our direction too. The
    // connection is over either way, so a failure here changes nothing.
    try {
      co_await inner->shutdown();
    } catch (const common::IoError&) {
    }
  }
}

}  // namespace

asio::awaitable<void> h2_connection_driver(std::shared_ptr<H2Connection> connection) {
  return drive(DriverClaim(std::move(connection)));
}

asio::awaitable<std::expected<void, SendReadyError>> wait_send_ready(const H2SendRequest& sender,
                                                                     std::chrono::steady_clock::duration timeout) {
  auto wait = wait_ready_state(sender.connection());
  auto outcome = co_await common::with_timeout(timeout, std::move(wait));
  if (!outcome) co_return std::unexpected(common::Elapsed{});
  if (*outcome) co_return std::unexpected(std::move(**outcome));
  co_return std::expected<void, SendReadyError>{};
}

}  // namespace vesk::transport
