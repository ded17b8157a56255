// HTTP/2 client connections over any ProxyStream, on libnghttp2: the shared
// machinery of the HTTP/2 layer, the gRPC and xhttp layers and the h2
// multiplexer.
//
// One connection is one nghttp2 client session. Every call into the session
// is made by the connection's driver task (h2_connection_driver), so the
// session needs no lock of its own: request streams hand their work to the
// driver (submit a request, offer bytes, give receive capacity back, end the
// upload, let go of the stream) through a small shared state and a wake-up,
// and the driver's callbacks hand received heads, data and failures back the
// same way. Request streams may be used from any thread.
//
// Typical use (the HTTP/2 layer):
//   auto hs = co_await h2_handshake(std::move(inner));
//   auto driver = common::spawn(ex, h2_connection_driver(hs->connection));
//   co_await wait_send_ready(hs->sender);
//   auto streams = co_await hs->sender.send_request(head);
//   ... streams->send.send_data(...), streams->response.head(), .data() ...
//
// Flow control: received DATA is given back to the peer's window only when a
// reader takes it (H2ResponseStream::data), so a stream buffers at most its
// receive window. A write is accepted only up to the send capacity the peer's
// windows leave, and only once the previous accepted chunk has been framed,
// so a stream holds at most one chunk of outgoing bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "common/async/timeout.hpp"
#include "common/stream/proxy_stream.hpp"
#include "transport/h2_error.hpp"
#include "transport/h2_request_target.hpp"

namespace vesk::transport {

class H2Connection;
struct H2ExchangeState;

// How long wait_send_ready waits by default.
inline constexpr std::chrono::seconds kSendReadyTimeout{5};

// H2RequestHead: one request's HEADERS frame: the pseudo-header fields from
// `method` and `target`, then `headers` in order (names in lower case).
struct H2RequestHead {
  std::string method;
  H2RequestTarget target;
  std::vector<std::pair<std::string, std::string>> headers;
};

// H2Payload: the bytes of one received DATA frame (or of a part of one).
using H2Payload = std::vector<std::uint8_t>;
// H2Fields: regular header fields (name, value), in the order received.
using H2Fields = std::vector<std::pair<std::string, std::string>>;

// H2SendClosed: the upload has ended (END_STREAM queued) or the stream closed
// cleanly; nothing more can be sent.
struct H2SendClosed {};
using H2SendError = std::variant<H2SendClosed, H2Error>;

// H2SendStream: the upload half of one request stream. Move-only; at most one
// send_data in flight. Dropping both halves of a stream that has not closed
// resets it (RST_STREAM CANCEL), as HTTP/2 clients do with requests they give
// up; what arrived for it and was never read is given back to the
// connection's window.
class H2SendStream {
 public:
  H2SendStream() = default;
  H2SendStream(H2SendStream&& other) noexcept = default;
  H2SendStream& operator=(H2SendStream&& other) noexcept;
  ~H2SendStream();

  // send_data offers the bytes of `buf` and waits until the driver has taken
  // a prefix of them: as much as the peer's stream and connection windows
  // allow, at least one byte. Returns the length taken; those bytes are then
  // the connection's and go out in order. Cancelled before anything was
  // taken, it throws operation_aborted having taken nothing; if the driver
  // took a prefix just as the cancellation came, it returns that length
  // instead (the caller meets the cancellation at its next suspension).
  // Errors: H2SendClosed after finish or a clean close, else the stream's or
  // connection's H2Error. `buf` must stay valid until this returns.
  boost::asio::awaitable<std::expected<std::size_t, H2SendError>> send_data(boost::asio::const_buffer buf);

  // send_owned hands `bytes` to the connection whole, for protocols whose
  // writes are messages that must not be cut. It waits while an earlier
  // message of this stream is still being framed, then takes `bytes` and
  // returns at once; the session sends them in order as the peer's windows
  // allow. So a stream holds at most one message beyond the windows.
  // Cancelled while waiting, nothing was handed over. Errors as for
  // send_data.
  boost::asio::awaitable<std::expected<void, H2SendError>> send_owned(H2Payload bytes);

  // finish asks for END_STREAM once the bytes already taken have gone out;
  // it does not wait for it. Errors as for send_data (a second finish gives
  // H2SendClosed).
  std::expected<void, H2SendError> finish();

  bool is_valid() const noexcept { return state_ != nullptr; }

 private:
  friend class H2SendRequest;
  H2SendStream(std::shared_ptr<H2Connection> c, std::shared_ptr<H2ExchangeState> s);

  std::shared_ptr<H2Connection> conn_;
  std::shared_ptr<H2ExchangeState> state_;
};

// H2ResponseStream: the response half of one request stream: its final head
// and its body. Move-only; one reader at a time. See H2SendStream on drop.
class H2ResponseStream {
 public:
  H2ResponseStream() = default;
  H2ResponseStream(H2ResponseStream&& other) noexcept = default;
  H2ResponseStream& operator=(H2ResponseStream&& other) noexcept;
  ~H2ResponseStream();

  // head waits for the final (non-1xx) response head and gives its status,
  // or the stream's error. Cancelling it loses nothing.
  boost::asio::awaitable<std::expected<std::uint16_t, H2Error>> head();
  // try_head: the outcome head() would give now, if it is known.
  std::optional<std::expected<std::uint16_t, H2Error>> try_head() const;

  // data waits for the next payload of the response body and gives its
  // length back to the peer's stream and connection windows at once. Empty
  // optional at the end of the body (END_STREAM). Payloads that arrived
  // before a failure are handed out before the error. Cancelling it loses
  // nothing. Call after head() has given a status.
  boost::asio::awaitable<std::expected<std::optional<H2Payload>, H2Error>> data();

  // trailers: the regular fields of the HEADERS frame that ended the
  // response (its trailers, or its head when the response has no body);
  // empty until the body has ended, and when it ended with DATA.
  H2Fields trailers() const;

  // buffered: bytes received and not yet taken by data().
  std::size_t buffered() const;

  bool is_valid() const noexcept { return state_ != nullptr; }

 private:
  friend class H2SendRequest;
  H2ResponseStream(std::shared_ptr<H2Connection> c, std::shared_ptr<H2ExchangeState> s);

  std::shared_ptr<H2Connection> conn_;
  std::shared_ptr<H2ExchangeState> state_;
};

struct H2RequestStreams {
  H2ResponseStream response;
  H2SendStream send;
};

// H2SendRequest: a handle that opens request streams on one connection.
// Copyable. The connection's driver ends the connection (GOAWAY NO_ERROR)
// once no H2SendRequest and no request stream half is left.
class H2SendRequest {
 public:
  H2SendRequest() = default;
  H2SendRequest(const H2SendRequest& other);
  H2SendRequest(H2SendRequest&& other) noexcept = default;
  H2SendRequest& operator=(H2SendRequest other) noexcept;
  ~H2SendRequest();

  // send_request opens a stream with `head` (HEADERS without END_STREAM: the
  // request body stays open) and gives its two halves once the driver has
  // submitted it; the HEADERS frame itself may wait for a free stream slot.
  // Errors: the connection's failure, or Library when the session refuses
  // the request. Cancelled, the stream is dropped (see H2SendStream).
  boost::asio::awaitable<std::expected<H2RequestStreams, H2Error>> send_request(H2RequestHead head);

  // Made by h2_handshake.
  explicit H2SendRequest(std::shared_ptr<H2Connection> c);

  H2Connection& connection() const noexcept { return *conn_; }

 private:
  std::shared_ptr<H2Connection> conn_;
};

struct H2ClientHandshake {
  H2SendRequest sender;
  // For h2_connection_driver; holding it does not keep the connection open.
  std::shared_ptr<H2Connection> connection;
};

// h2_handshake starts an HTTP/2 client session over `inner` (owned from now
// on) and writes the connection preface and the client's SETTINGS frame. The
// client keeps libnghttp2's default settings, so the SETTINGS frame is empty
// and the peer assumes the RFC 9113 initial values: HEADER_TABLE_SIZE 4096,
// ENABLE_PUSH 1 (pushed streams are refused with RST_STREAM REFUSED_STREAM),
// MAX_CONCURRENT_STREAMS unlimited, INITIAL_WINDOW_SIZE 65535,
// MAX_FRAME_SIZE 16384, MAX_HEADER_LIST_SIZE unlimited; the connection
// window stays at 65535. Errors: Io when writing fails, Library when the
// session cannot be made.
boost::asio::awaitable<std::expected<H2ClientHandshake, H2Error>> h2_handshake(common::BoxedStream inner);

// h2_connection_driver drives one connection: it reads from the inner stream
// into the session, carries out what request streams hand it, and writes
// what the session produces. Run it as a task of its own (it owns the inner
// stream from its first step), once per connection. It ends when the
// connection closes or fails (every stream then fails with the cause: the
// inner stream's I/O error, IoError BrokenPipe "h2 connection closed" at its
// end of stream, a GOAWAY, or the library's error), or once nothing uses the
// connection any more (after a GOAWAY NO_ERROR and a shutdown of the inner
// stream). Aborting the task closes the connection the same way; it never
// throws anything but the cancellation.
boost::asio::awaitable<void> h2_connection_driver(std::shared_ptr<H2Connection> connection);

// wait_send_ready waits until `sender` may open a stream now: the peer's
// first SETTINGS frame has arrived (its MAX_CONCURRENT_STREAMS is known) and
// fewer streams are open than it allows. Gives Elapsed when `timeout` passes
// first (readiness wins a tie), or the connection's failure (a GOAWAY
// received counts).
using SendReadyError = std::variant<common::Elapsed, H2Error>;
boost::asio::awaitable<std::expected<void, SendReadyError>> wait_send_ready(
    const H2SendRequest& sender, std::chrono::steady_clock::duration timeout = kSendReadyTimeout);

}  // namespace vesk::transport
