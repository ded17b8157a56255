/*
 * Runs the server half of an HTTP/2 connection by joining nghttp2's callbacks to coroutines.
 * read_side feeds transport bytes to the session, whose callbacks fill stream inboxes, submit
 * response heads and queue requests for accept(). Peers put body bytes in a stream's out buffer,
 * and nghttp2 pulls them from there when write_side asks for frames. H2ServerCore holds the
 * session and stream table, shared without locks. Code that queues work in the session outside
 * write_side must notify core.writer, or the frames wait for some other event.
 */
#include "support/h2_server.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <nghttp2/nghttp2.h>

#include "common/asio_frame_warning.hpp"
#include "common/io_error.hpp"
#include "common/stream/stream_io.hpp"
#include "common/stream/tcp_stream.hpp"
#include "support/tcp_pair.hpp"

namespace asio = boost::asio;

namespace vesk::test {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

// H2ServerSignal: wakes the one coroutine of this thread that waits for it, or the
// next one to wait. A waiting timer rather than a wait queue, so that a wait
// left behind when the io_context goes is destroyed with it.
class H2ServerSignal {
 public:
  // The flag keeps a notify that comes while nobody waits, so the next wait() returns at once.
  // Several notifies before that count as one, so waiters must recheck their condition in a loop.
  void notify() {
    set_ = true;
    if (timer_) timer_->cancel();
  }
  asio::awaitable<void> wait() {
    if (!timer_) timer_.emplace(co_await asio::this_coro::executor);
    while (!set_) {
      timer_->expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // The timer never expires: woken without the flag is cancellation.
      if (!set_) throw boost::system::system_error(asio::error::operation_aborted);
    }
    set_ = false;
  }

 private:
  std::optional<asio::steady_timer> timer_;
  bool set_ = false;
};

struct H2ServerStream {
  std::int32_t id = 0;
  H2ServerRequest request;
  // Body chunks in arrival order. Reading them, not their arrival, returns window credit to the
  // client.
  std::deque<std::vector<std::uint8_t>> inbox;
  std::size_t inbox_pos = 0;  // into inbox.front()
  bool request_ended = false;
  bool closed = false;
  bool failed = false;  // reset, or the connection ended before the request did
  // At most one write's worth of body; out_pos counts the bytes already framed, and write()
  // refills only an empty buffer.
  std::vector<std::uint8_t> out;
  std::size_t out_pos = 0;
  bool out_eof = false;
  std::optional<std::vector<std::pair<std::string, std::string>>> trailers;
  bool answered = false;  // a response head was submitted with a body
  bool peer_gone = false;
  H2ServerSignal readable;
  H2ServerSignal writable;
};

struct H2ServerCore {
  H2ServerOptions options;
  nghttp2_session* session = nullptr;
  H2ServerCounts counts;
  std::unordered_map<std::int32_t, std::shared_ptr<H2ServerStream>> streams;
  std::deque<std::shared_ptr<H2ServerStream>> arrived;  // requests not yet accepted
  H2ServerSignal acceptable;
  H2ServerSignal writer;
  // Once set, peers leave the session alone and finish or fail from local state.
  bool ended = false;
  bool finished = false;

  ~H2ServerCore() {
    if (session != nullptr) nghttp2_session_del(session);
  }

  std::shared_ptr<H2ServerStream> find(std::int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  // Wakes the waiters so that they see ended and stop. Cancelling a timer only posts the
  // resumption, so no coroutine runs and alters streams during the loop. A second call, as when
  // serve() ends after close(), is harmless.
  void end() {
    ended = true;
    for (auto& [id, st] : streams) {
      if (!st->closed) st->failed = true;
      st->readable.notify();
      st->writable.notify();
    }
    acceptable.notify();
    writer.notify();
  }
};

namespace {

H2ServerCore& core_of(void* user) { return *static_cast<H2ServerCore*>(user); }

// The entries point into the strings of fields, which must outlive the submit call. With
// NGHTTP2_NV_FLAG_NONE nghttp2 copies names and values at submission, so the callers' locals
// suffice.
std::vector<nghttp2_nv> nv_list(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<nghttp2_nv> nva;
  for (const auto& [n, v] : fields)
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  return nva;
}

// nghttp2 calls this from nghttp2_session_mem_send when it can frame body bytes. With 40000 bytes
// in out and a length of 16384, three calls return 16384, 16384 and 7232; the third empties the
// buffer and wakes write().
ssize_t read_response_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto& st = *static_cast<H2ServerStream*>(source->ptr);
  const std::size_t n = std::min(length, st.out.size() - st.out_pos);
  if (n != 0) std::memcpy(buf, st.out.data() + st.out_pos, n);
  st.out_pos += n;
  if (st.out_pos == st.out.size()) {
    st.out.clear();
    st.out_pos = 0;
    st.writable.notify();
    // The end is flagged only once out is empty, so shutdown() cuts off no bytes. With trailers,
    // END_STREAM is kept off the DATA frame because the trailing HEADERS carries it.
    if (st.out_eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (st.trailers) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        const auto nva = nv_list(*st.trailers);
        nghttp2_submit_trailer(session, stream_id, nva.data(), nva.size());
      }
      return static_cast<ssize_t>(n);
    }
  }
  // Nothing to send and no end yet: nghttp2 asks again only after nghttp2_session_resume_data,
  // which write(), shutdown() and finish_with_trailers() call.
  if (n == 0) return NGHTTP2_ERR_DEFERRED;
  return static_cast<ssize_t>(n);
}

// Only a request's opening HEADERS creates a stream entry; request trailers have another category
// and are passed over here and in on_header.
int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<H2ServerStream>();
  st->id = frame->hd.stream_id;
  core_of(user).streams.emplace(st->id, st);
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = core_of(user).find(frame->hd.stream_id);
  if (!st) return 0;
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  auto& r = st->request;
  if (n == ":method") r.method = v;
  else if (n == ":scheme") r.scheme = v;
  else if (n == ":authority") r.authority = v;
  else if (n == ":path") r.path = v;
  else r.headers.emplace_back(std::move(n), std::move(v));
  return 0;
}

// With a body provider, the body stays deferred until the peer writes or ends it. Without one,
// nghttp2 puts END_STREAM on the head, and answered stays false so that write() fails.
void answer(H2ServerCore& core, H2ServerStream& st) {
  if (core.options.status == 0) return;
  std::vector<std::pair<std::string, std::string>> fields = {{":status", std::to_string(core.options.status)}};
  fields.insert(fields.end(), core.options.head_fields.begin(), core.options.head_fields.end());
  const auto nva = nv_list(fields);
  if (core.options.end_with_head) {
    nghttp2_submit_response(core.session, st.id, nva.data(), nva.size(), nullptr);
    return;
  }
  nghttp2_data_provider body{};
  // A raw pointer is enough because core.streams keeps the stream alive until on_stream_close,
  // after which nghttp2 no longer reads from it.
  body.source.ptr = &st;
  body.read_callback = read_response_body;
  nghttp2_submit_response(core.session, st.id, nva.data(), nva.size(), &body);
  st.answered = true;
}

// For a DATA frame this runs after its chunks reached on_data_chunk_recv, so the inbox is filled
// before request_ended is set.
int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  H2ServerCore& core = core_of(user);
  switch (frame->hd.type) {
    case NGHTTP2_DATA: ++core.counts.data_frames; break;
    case NGHTTP2_RST_STREAM: ++core.counts.resets; break;
    case NGHTTP2_GOAWAY: ++core.counts.goaways; break;
    default: break;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  // (The same flag bit means ACK on SETTINGS and PING.)
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (end_stream) ++core.counts.end_streams;
  auto st = core.find(frame->hd.stream_id);
  if (!st) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    answer(core, *st);
    core.arrived.push_back(st);
    core.acceptable.notify();
  }
  if (end_stream) {
    st->request_ended = true;
    st->readable.notify();
  }
  return 0;
}

int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                       std::size_t len, void* user) {
  auto st = core_of(user).find(stream_id);
  if (!st || st->peer_gone) {
    // With nobody to read them, the bytes are consumed at once; credit held back here would shrink
    // the connection window for the other streams.
    nghttp2_session_consume_connection(session, len);
    if (st) nghttp2_session_consume_stream(session, stream_id, len);
    return 0;
  }
  st->inbox.emplace_back(data, data + len);
  st->readable.notify();
  return 0;
}

// The entry leaves the table, but a peer or the arrived queue may still hold the stream, so chunks
// in its inbox remain readable. A close before the request's END_STREAM counts as failed even with
// NO_ERROR.
int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t code, void* user) {
  H2ServerCore& core = core_of(user);
  auto st = core.find(stream_id);
  if (!st) return 0;
  st->closed = true;
  if (code != NGHTTP2_NO_ERROR || !st->request_ended) st->failed = true;
  st->readable.notify();
  st->writable.notify();
  core.streams.erase(stream_id);
  return 0;
}

// End of input, a transport error and a fatal session error all end the loop the same way, and
// serve() then stops the writing side.
asio::awaitable<void> read_side(H2ServerCore& core, common::ProxyStream& transport) {
  std::vector<std::uint8_t> buf(kChunk);
  while (!core.ended) {
    std::size_t n = 0;
    try {
      n = co_await transport.read(asio::buffer(buf));
    } catch (const common::IoError&) {
      n = 0;
    }
    if (n == 0 || nghttp2_session_mem_recv(core.session, buf.data(), n) < 0) co_return;
    core.writer.notify();
  }
}

// Drains the session in batches and sleeps only when it has nothing to send. A notify that comes
// during a transport write is kept by the signal's flag, so it is not lost.
asio::awaitable<void> write_side(H2ServerCore& core, common::ProxyStream& transport) {
  std::vector<std::uint8_t> out;
  while (!core.ended) {
    out.clear();
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(core.session, &data);
      if (n < 0) co_return;
      if (n == 0) break;
      // nghttp2's pointer is valid only until the next nghttp2_session_mem_send, so the bytes are
      // copied.
      out.insert(out.end(), data, data + n);
      if (out.size() >= kChunk) break;
    }
    if (!out.empty()) {
      try {
        co_await common::write_all(transport, asio::buffer(out));
      } catch (const common::IoError&) {
        co_return;
      }
      continue;
    }
    // Wanting neither to read nor to write means the session is over, as after a GOAWAY with no
    // streams left.
    if (nghttp2_session_want_read(core.session) == 0 && nghttp2_session_want_write(core.session) == 0) co_return;
    co_await core.writer.wait();
  }
}

}  // namespace

// ---- Peer ----

H2ServerPeer::H2ServerPeer(std::shared_ptr<H2ServerCore> core, std::shared_ptr<H2ServerStream> stream)
    : core_(std::move(core)), stream_(std::move(stream)) {}

H2ServerPeer::~H2ServerPeer() {
  H2ServerStream& st = *stream_;
  st.peer_gone = true;
  if (core_->ended || st.closed) return;
  // Hand back what was never read.
  std::size_t unread = 0;
  for (const auto& chunk : st.inbox) unread += chunk.size();
  // read() already credited the first inbox_pos bytes: chunks of 1000 and 500 with 200 read give
  // back 1300. The connection window outlives this stream, so its credit must be returned.
  nghttp2_session_consume_connection(core_->session, unread - st.inbox_pos);
  st.inbox.clear();
  st.inbox_pos = 0;
  // A finished exchange closes by itself once the response's END_STREAM is
  // out; a finished response ends the rest of the request with NO_ERROR (RFC
  // 9113 section 8.1); anything else is given up.
  if (st.out_eof && st.request_ended) return;
  nghttp2_submit_rst_stream(core_->session, NGHTTP2_FLAG_NONE, st.id,
                            st.out_eof ? NGHTTP2_NO_ERROR : NGHTTP2_CANCEL);
  core_->writer.notify();
}

std::int32_t H2ServerPeer::stream_id() const { return stream_->id; }

// Stored bytes come before any status check, so data received before a reset is still delivered.
// After them, a finished request reads as 0 even if the stream failed later.
asio::awaitable<std::size_t> H2ServerPeer::read(asio::mutable_buffer buf) {
  H2ServerStream& st = *stream_;
  if (buf.size() == 0) co_return 0;
  for (;;) {
    if (!st.inbox.empty()) {
      auto& front = st.inbox.front();
      const std::size_t n = std::min(buf.size(), front.size() - st.inbox_pos);
      std::memcpy(buf.data(), front.data() + st.inbox_pos, n);
      st.inbox_pos += n;
      if (st.inbox_pos == front.size()) {
        st.inbox.pop_front();
        st.inbox_pos = 0;
      }
      if (!core_->ended) {
        // nghttp2 queues a WINDOW_UPDATE once enough bytes are consumed, so the writer is woken to
        // send it.
        nghttp2_session_consume(core_->session, st.id, n);
        core_->writer.notify();
      }
      co_return n;
    }
    if (st.request_ended) co_return 0;
    if (st.failed || core_->ended)
      throw common::IoError(common::IoErrorKind::ConnectionReset, "test server: stream reset");
    co_await st.readable.wait();
  }
}

// Waits until earlier bytes are framed, then takes one batch: 100000 bytes need one call that
// takes 65536 and another for 34464. The status is rechecked after each wake because a close
// signals writable too.
asio::awaitable<std::size_t> H2ServerPeer::write(asio::const_buffer buf) {
  H2ServerStream& st = *stream_;
  if (buf.size() == 0) co_return 0;
  for (;;) {
    if (st.closed || st.out_eof || !st.answered || core_->ended)
      throw common::IoError(common::IoErrorKind::BrokenPipe, "test server: response closed");
    if (st.out.empty()) {
      const std::size_t n = std::min(buf.size(), kChunk);
      const auto* p = static_cast<const std::uint8_t*>(buf.data());
      st.out.assign(p, p + n);
      // The result is ignored: if the body was not deferred yet there is nothing to resume, and
      // nghttp2 reaches the new bytes anyway.
      nghttp2_session_resume_data(core_->session, st.id);
      core_->writer.notify();
      co_return n;
    }
    co_await st.writable.wait();
  }
}

asio::awaitable<void> H2ServerPeer::flush() { co_return; }

// Returns without waiting for out to drain; read_response_body flags the end after the last byte.
// A second call does nothing.
asio::awaitable<void> H2ServerPeer::shutdown() {
  H2ServerStream& st = *stream_;
  if (st.out_eof || st.closed || core_->ended) co_return;
  st.out_eof = true;
  nghttp2_session_resume_data(core_->session, st.id);
  core_->writer.notify();
  co_return;
}

void H2ServerPeer::finish_with_trailers(std::vector<std::pair<std::string, std::string>> fields) {
  H2ServerStream& st = *stream_;
  if (st.out_eof || st.closed || core_->ended) return;
  st.trailers = std::move(fields);
  st.out_eof = true;
  nghttp2_session_resume_data(core_->session, st.id);
  core_->writer.notify();
}

// No local state changes here: the stream closes through on_stream_close once nghttp2 has sent the
// frame, and that wakes a waiting read or write.
void H2ServerPeer::reset(std::uint32_t code) {
  if (core_->ended || stream_->closed) return;
  nghttp2_submit_rst_stream(core_->session, NGHTTP2_FLAG_NONE, stream_->id, code);
  core_->writer.notify();
}

// ---- Server ----

H2TestServer::H2TestServer(H2ServerOptions options) : core_(std::make_shared<H2ServerCore>()) {
  core_->options = std::move(options);
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_option* opt = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_option_new(&opt);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
  // Without this, nghttp2 would return window credit on arrival; now it comes back only through
  // the consume calls.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // The core's address becomes the callbacks' user pointer, so the core must not move while the
  // session lives. nghttp2 copies callbacks and options, so both are freed before the result is
  // checked.
  const int rv = nghttp2_session_server_new2(&core_->session, cbs, core_.get(), opt);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_option_del(opt);
  if (rv != 0) throw std::runtime_error("test server: nghttp2 session");
  std::vector<nghttp2_settings_entry> iv;
  for (const auto& [id, value] : core_->options.settings) iv.push_back({id, value});
  // Submitted even with no entries, because a server must open its connection with SETTINGS. The
  // frame stays queued until serve() starts write_side.
  nghttp2_submit_settings(core_->session, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
  if (core_->options.connection_window > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE)
    nghttp2_session_set_local_window_size(core_->session, NGHTTP2_FLAG_NONE, 0, core_->options.connection_window);
}

H2TestServer::~H2TestServer() { close(); }

// The first side to return makes the operator cancel the other. close() relies on this: end()
// wakes write_side, which sees ended and returns.
asio::awaitable<void> H2TestServer::serve(common::BoxedStream transport) {
  auto core = core_;  // the peers share it
  using namespace asio::experimental::awaitable_operators;
  auto sides = read_side(*core, *transport) || write_side(*core, *transport);
  co_await std::move(sides);
  core->end();
  core->finished = true;
}

// Requests that arrived before the connection ended are still handed out; the error comes only
// when the queue is empty.
asio::awaitable<H2ServerRequest> H2TestServer::accept() {
  auto core = core_;
  for (;;) {
    if (!core->arrived.empty()) {
      auto st = std::move(core->arrived.front());
      core->arrived.pop_front();
      H2ServerRequest r = std::move(st->request);
      r.peer = std::make_unique<H2ServerPeer>(core, std::move(st));
      co_return r;
    }
    if (core->ended) throw std::runtime_error("test server: connection ended before a request");
    co_await core->acceptable.wait();
  }
}

void H2TestServer::close() {
  if (!core_->ended) core_->end();
}

const H2ServerCounts& H2TestServer::counts() const { return core_->counts; }

bool H2TestServer::finished() const { return core_->finished; }

common::BoxedStream serve_over_tcp(asio::io_context& io, const std::shared_ptr<H2TestServer>& server,
                                   common::TaskHandle<void>& serving) {
  auto pair = tcp_pair(io);
  pair.client.set_option(asio::ip::tcp::no_delay(true));
  pair.server.set_option(asio::ip::tcp::no_delay(true));
  // Server and transport are passed as parameters so that they live in the coroutine frame;
  // captures would die with the temporary lambda.
  serving = common::spawn(io.get_executor(),
                          [](std::shared_ptr<H2TestServer> s, common::BoxedStream t) -> asio::awaitable<void> {
                            co_await s->serve(std::move(t));
                          }(server, std::make_unique<common::TcpStream>(std::move(pair.server))));
  return std::make_unique<common::TcpStream>(std::move(pair.client));
}

asio::awaitable<H2LayerSession> open_layer_session(asio::io_context& io, H2ServerOptions options,
                                                   const common::TransportLayer& layer) {
  H2LayerSession s;
  s.server = std::make_shared<H2TestServer>(std::move(options));
  auto client = serve_over_tcp(io, s.server, s.serving);
  auto connecting = layer.connect(std::move(client));
  auto stream = co_await std::move(connecting);
  if (!stream) throw std::runtime_error(stream.error().display());
  s.stream = std::move(*stream);
  // The request may have arrived during the connect; it then waits in the queue and accept()
  // returns at once.
  auto accepting = s.server->accept();
  s.request = co_await std::move(accepting);
  co_return s;
}

// Reads again only after the last bytes were taken, so a client that stops reading the response
// soon gets no more window for its request.
asio::awaitable<void> echo(common::ProxyStream& peer) {
  std::vector<std::uint8_t> buf(kChunk);
  for (;;) {
    const std::size_t n = co_await peer.read(asio::buffer(buf));
    if (n == 0) break;
    co_await common::write_all(peer, asio::buffer(buf.data(), n));
  }
  co_await peer.shutdown();
}

}  // namespace vesk::test
