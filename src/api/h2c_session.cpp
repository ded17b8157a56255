// The h2c side of the control API's server: one nghttp2 server session per
// connection, fed from the socket and drained into it by one coroutine.
// Requests are answered one after the other in the order they complete.
#include "api/api_error.hpp"
#include "api/http_server.hpp"

#include "common/asio_frame_warning.hpp"

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include "common/ip_addr_asio.hpp"

namespace vesk::api::detail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Streams a client may have open at once (SETTINGS_MAX_CONCURRENT_STREAMS).
constexpr std::uint32_t kMaxConcurrentStreams = 100;
// Bytes taken per socket read. A frame may span several reads, since nghttp2 keeps its parsing
// state between calls.
constexpr std::size_t kReadChunk = 16384;

// Lives from the request's HEADERS frame until nghttp2 reports the stream closed. nghttp2 holds a
// raw pointer to it once an answer is submitted, so it sits on the heap and must not be replaced
// meanwhile.
struct H2Stream {
  ApiRequest request;
  std::string authority;
  // The answer's body and how much of it nghttp2 has taken.
  std::string response_body;
  // Never exceeds response_body.size(), so the subtraction in read_body cannot wrap.
  std::size_t sent = 0;
};

// State shared by the callbacks and the serving coroutine. Callbacks fill `streams` and `ready`
// while nghttp2 parses input; the coroutine empties `ready`.
struct H2Connection {
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, std::unique_ptr<H2Stream>> streams;
  std::deque<std::int32_t> ready;  // requests complete, not yet answered
  std::optional<common::IpAddr> peer;

  ~H2Connection() {
    // Null when setup ended before a session was created.
    if (session) nghttp2_session_del(session);
  }

  H2Stream* find(std::int32_t id) {
    const auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }
};

H2Connection& self(void* user) { return *static_cast<H2Connection*>(user); }

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  // Trailers also arrive as HEADERS but in another category. They open no new stream; on_header
  // adds their fields to the existing request.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto stream = std::make_unique<H2Stream>();
  stream->request.peer = self(user).peer;
  self(user).streams.emplace(frame->hd.stream_id, std::move(stream));
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  H2Stream* s = self(user).find(frame->hd.stream_id);
  // Returning 0 skips the field; a nonzero result would fail the whole session.
  if (!s) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    s->request.method = std::move(v);
  } else if (n == ":path") {
    // "/v1/x?a=b" gives q = 5, path "/v1/x" and query "a=b". Without "?", q is npos and substr
    // takes the whole value.
    const auto q = v.find('?');
    s->request.path = v.substr(0, q);
    if (q != std::string::npos) s->request.query = v.substr(q + 1);
  } else if (n == ":authority") {
    s->authority = std::move(v);
  } else if (!n.starts_with(':')) {
    // nghttp2 has checked that names are lower case.
    s->request.headers.push_back({std::string(n), std::move(v)});
  }
  return 0;
}

int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data, std::size_t len,
                  void* user) {
  H2Stream* s = self(user).find(stream_id);
  if (!s || s->request.body_too_large) return 0;
  // A body of exactly the limit passes. With 2,097,000 bytes held, a chunk of 200 makes 2,097,200,
  // above 2,097,152, so the held part is dropped and later chunks are ignored. The request still
  // completes and reaches the router with the flag set.
  if (s->request.body.size() + len > kRequestBodyLimit) {
    s->request.body_too_large = true;
    s->request.body.clear();
    return 0;
  }
  s->request.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  // END_STREAM sits on HEADERS for a request without a body or one ending in trailers, otherwise
  // on the last DATA frame. Either way the request is now whole.
  const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (!ends || (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)) return 0;
  H2Connection& c = self(user);
  if (H2Stream* s = c.find(frame->hd.stream_id)) {
    // Handlers look for "host", so the pseudo-header is passed on under that name. It is appended
    // last, and header() returns the first match, so a host field sent by the client comes first.
    if (!s->authority.empty()) s->request.headers.push_back({"host", s->authority});
    c.ready.push_back(frame->hd.stream_id);
  }
  return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
  // Frees the request and any unsent body. The id may still be queued in `ready`, which is why
  // users of that queue look the stream up again.
  self(user).streams.erase(stream_id);
  return 0;
}

// nghttp2 calls this from within flush, once per DATA frame, and `sent` carries the position
// between calls. A body of 20,000 bytes taken with length 16,384 gives 16,384 and then 3,616, the
// second with EOF set.
ssize_t read_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                        std::uint32_t* flags, nghttp2_data_source*, void*) {
  auto* s = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
  // This error resets the one stream and leaves the connection running.
  if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::size_t n = std::min(length, s->response_body.size() - s->sent);
  std::memcpy(buf, s->response_body.data() + s->sent, n);
  s->sent += n;
  if (s->sent == s->response_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

nghttp2_nv header(std::string_view name, std::string_view value) {
  // The casts only satisfy nghttp2's non-const fields. With no flags set, nghttp2 copies name and
  // value on submission, so the viewed strings need to live just until then.
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// submit_answer hands the response to nghttp2; its body stays in the stream.
bool submit_answer(H2Connection& c, std::int32_t id, ApiResponse response, bool head) {
  H2Stream* s = c.find(id);
  if (!s) return true;  // reset by the client meanwhile
  // Streamed answers (the live feeds) are served over HTTP/1.1 only.
  if (response.stream) response = plain_text_response(505, "streamed answers need HTTP/1.1");
  const std::string status = std::to_string(response.status);
  // Measured before the body is moved or dropped below: a HEAD answer to a 1,200-byte resource
  // still announces 1200.
  const std::string length = std::to_string(response.body.size());
  std::vector<nghttp2_nv> nva{header(":status", status)};
  if (!response.content_type.empty()) nva.push_back(header("content-type", response.content_type));
  for (const auto& h : response.headers) nva.push_back(header(h.name, h.value));
  const bool bodiless = response.status == 204 || response.status == 304;
  if (!bodiless) nva.push_back(header("content-length", length));
  s->response_body = head || bodiless ? std::string() : std::move(response.body);
  nghttp2_session_set_stream_user_data(c.session, id, s);
  nghttp2_data_provider provider{};
  provider.read_callback = read_body;
  const bool with_body = !s->response_body.empty();
  // Without a provider the HEADERS frame itself ends the stream. The provider struct is copied, so
  // it may be a local.
  return nghttp2_submit_response(c.session, id, nva.data(), nva.size(), with_body ? &provider : nullptr) == 0;
}

// flush writes everything nghttp2 has to send; false once the socket failed.
asio::awaitable<bool> flush(H2Connection& c, tcp::socket& socket) {
  for (;;) {
    const std::uint8_t* data = nullptr;
    // The returned bytes belong to nghttp2 and stay valid only until the next call, so each write
    // must finish before the loop goes round.
    const ssize_t n = nghttp2_session_mem_send(c.session, &data);
    if (n < 0) co_return false;
    // Zero can also mean that flow control holds a body back. The rest goes out in a later flush,
    // after the client's WINDOW_UPDATE has been read.
    if (n == 0) co_return true;
    boost::system::error_code ec;
    auto write = asio::async_write(socket, asio::buffer(data, static_cast<std::size_t>(n)),
                                   asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(write);
    if (ec) co_return false;
  }
}

}  // namespace

// Each round feeds input to nghttp2, whose callbacks queue complete requests, then answers those,
// flushes and reads again. Nothing is read while a handler runs, so further input waits in the
// socket.
asio::awaitable<void> serve_h2c(tcp::socket socket, std::string received, std::shared_ptr<const Router> router) {
  H2Connection c;
  boost::system::error_code peer_ec;
  if (const auto remote = socket.remote_endpoint(peer_ec); !peer_ec)
    c.peer = common::from_asio_address(remote.address()).to_canonical();
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) co_return;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  // The session keeps &c for its callbacks, so c must stay at this address. The callback table is
  // copied and can be freed at once.
  const int made = nghttp2_session_server_new(&c.session, callbacks, &c);
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) co_return;

  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams}};
  // Only queued here; the first flush sends it, ahead of any answer.
  if (nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) co_return;

  std::vector<std::uint8_t> buf(kReadChunk);
  std::string_view pending = received;  // the preface, read by the caller
  for (;;) {
    if (!pending.empty()) {
      const auto used = nghttp2_session_mem_recv(c.session, reinterpret_cast<const std::uint8_t*>(pending.data()),
                                                  pending.size());
      if (used < 0) break;
      // Cleared so that the preface is fed once; later rounds use `buf`.
      pending = {};
    }
    // Answer what has arrived, one request at a time.
    while (!c.ready.empty()) {
      const std::int32_t id = c.ready.front();
      c.ready.pop_front();
      H2Stream* s = c.find(id);
      // The client may have reset the stream after its request was queued.
      if (!s) continue;
      // Read before the request is moved into the router.
      const bool head = s->request.method == "HEAD";
      auto dispatch = router->dispatch(std::move(s->request));
      ApiResponse response = co_await std::move(dispatch);
      if (!submit_answer(c, id, std::move(response), head)) break;
      auto sent = flush(c, socket);
      if (!co_await std::move(sent)) co_return;
    }
    // Also sends what belongs to no answer, such as SETTINGS and PING acknowledgements.
    auto sent = flush(c, socket);
    if (!co_await std::move(sent)) co_return;
    // Both are false once the session is over, for instance after a GOAWAY with no streams left.
    // Checked after the flush so that a final GOAWAY still goes out.
    if (!nghttp2_session_want_read(c.session) && !nghttp2_session_want_write(c.session)) break;

    boost::system::error_code ec;
    auto read = socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    const std::size_t n = co_await std::move(read);
    if (ec) break;
    if (nghttp2_session_mem_recv(c.session, buf.data(), n) < 0) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace vesk::api::detail
