// HTTP/1.1 and the accept loop. Beast is confined to this file.
#include "api/http_server.hpp"

#include "common/asio_frame_warning.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "common/ascii_case.hpp"
#include "common/ip_addr_asio.hpp"
#include "common/async/race.hpp"
#include "common/async/task_group.hpp"
#include "common/log.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

constexpr std::string_view kHttpServerTarget = "vesk_api";
// RFC 9113 section 3.4: what a prior-knowledge client sends first.
constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// A client gets this long to send a request head (and, between requests,
// to send the next one) before its connection is closed.
constexpr auto kHeadReadTimeout = std::chrono::seconds(30);
// After an accept failure that retrying may mend (descriptors exhausted),
// the loop pauses this long.
constexpr auto kAcceptPause = std::chrono::seconds(1);

using Stream = beast::tcp_stream;
using Parser = http::request_parser<http::string_body>;

ApiRequest to_api_request(const http::request<http::string_body>& req, std::string body,
                          std::optional<common::IpAddr> peer) {
  ApiRequest out;
  out.peer = peer;
  out.method = std::string(req.method_string());
  const std::string_view target = req.target();
  const auto q = target.find('?');
  out.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) out.query = std::string(target.substr(q + 1));
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (char& c : name) c = common::ascii_lower(c);
    out.headers.push_back({std::move(name), std::string(field.value())});
  }
  out.body = std::move(body);
  out.upgradable = true;
  return out;
}

// Statuses whose answers never carry a body (RFC 9110 section 6.4.1).
bool bodiless_status(int status) { return status == 204 || status == 304 || status < 200; }

// response_head: the status line and fields of a whole (not streamed)
// answer, as Beast's serializer would write them: the content type, the
// handler's and layers' fields in order, the connection field where the
// default differs from what is meant, and the body's length.
std::string response_head(const ApiResponse& r, unsigned version, bool keep_alive) {
  std::string out = fmt::format("HTTP/{}.{} {} {}\r\n", version / 10, version % 10, r.status,
                                std::string_view(http::obsolete_reason(static_cast<http::status>(r.status))));
  const auto field = [&out](std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
  };
  if (!r.content_type.empty()) field("Content-Type", r.content_type);
  for (const auto& h : r.headers) field(h.name, h.value);
  if (version >= 11 && !keep_alive) field("Connection", "close");
  if (version < 11 && keep_alive) field("Connection", "keep-alive");
  // A HEAD answer announces the GET body's length and carries none.
  if (!bodiless_status(r.status)) field("Content-Length", std::to_string(r.body.size()));
  out.append("\r\n");
  return out;
}

// write_response writes a whole answer in one gather write: the head built
// above, then the body unless the request was HEAD or the status has none.
asio::awaitable<boost::system::error_code> write_response(Stream& stream, const ApiResponse& r, unsigned version,
                                                          bool head, bool keep_alive) {
  const std::string text = response_head(r, version, keep_alive);
  std::array<asio::const_buffer, 2> buffers{asio::buffer(text), asio::const_buffer()};
  if (!head && !bodiless_status(r.status)) buffers[1] = asio::buffer(r.body);
  boost::system::error_code ec;
  auto write = asio::async_write(stream.socket(), buffers, asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(write);
  co_return ec;
}

// BannerlessStream: the layer under a server WebSocket. Beast puts its own
// "Server" field into every handshake answer, whatever a decorator does; this
// layer drops that line from what is written up to the end of the answer's
// head, and passes everything after it through.
class BannerlessStream {
 public:
  using executor_type = Stream::executor_type;

  explicit BannerlessStream(Stream next) : next_(std::move(next)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Stream& next_layer() noexcept { return next_; }
  const Stream& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    if (head_done_) return next_.async_write_some(buffers, std::forward<Token>(token));
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        HeadWriteOp{*this, beast::buffers_to_string(buffers)}, token, next_);
  }

 private:
  // Writes one piece of the handshake answer whole (so that the serializer
  // never splits a field between two calls), without the banner.
  struct HeadWriteOp {
    BannerlessStream& s;
    std::unique_ptr<std::string> head;  // on the heap: the op moves while the write runs
    std::size_t given = 0;

    HeadWriteOp(BannerlessStream& stream, std::string text)
        : s(stream), head(std::make_unique<std::string>(std::move(text))), given(head->size()) {}

    template <class Self>
    void operator()(Self& self) {
      static constexpr std::string_view kBanner = "\r\nServer: " BOOST_BEAST_VERSION_STRING "\r\n";
      if (const auto at = head->find(kBanner); at != std::string::npos) head->erase(at, kBanner.size() - 2);
      s.head_done_ = head->find("\r\n\r\n") != std::string::npos;
      asio::async_write(s.next_, asio::buffer(*head), std::move(self));
    }
    template <class Self>
    void operator()(Self& self, boost::system::error_code ec, std::size_t) {
      self.complete(ec, ec ? 0 : given);
    }
  };

  Stream next_;
  bool head_done_ = false;
};

template <class Handler>
void async_teardown(beast::role_type role, BannerlessStream& stream, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using WebSocketStream = websocket::stream<BannerlessStream>;

// The accepted WebSocket, as handlers see it.
class BeastWebSocket final : public WebSocketChannel {
 public:
  explicit BeastWebSocket(WebSocketStream& ws) : ws_(ws) {}

  asio::awaitable<bool> send_text(std::string text) override {
    ws_.text(true);
    boost::system::error_code ec;
    auto write = ws_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(write);
    co_return !ec;
  }

  asio::awaitable<std::optional<std::string>> receive() override {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    auto read = ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(read);
    if (ec) co_return std::nullopt;
    co_return beast::buffers_to_string(buffer.data());
  }

 private:
  WebSocketStream& ws_;
};

asio::awaitable<void> run_websocket(Stream stream, http::request<http::string_body> req, WebSocketSession session,
                                    std::vector<HttpHeader> headers) {
  WebSocketStream ws(BannerlessStream(std::move(stream)));
  // The session decides how long a socket may stay idle.
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // The handshake answer carries what the router's layers gave every
  // answer (the banner goes below).
  ws.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::response_type& res) {
    for (const auto& h : headers) res.insert(h.name, h.value);
  }));
  boost::system::error_code ec;
  auto accept = ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(accept);
  if (ec) co_return;
  BeastWebSocket channel(ws);
  auto run = session(channel);
  co_await std::move(run);
  auto close = ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(close);
}

// serve_stream sends a streamed answer: the head with chunked transfer
// coding, then one chunk per piece of the body. The socket is read
// meanwhile, so that a client that closes or fails ends the body at once
// (and with it whatever feeds it) instead of at the next write.
asio::awaitable<void> serve_stream(Stream& stream, ApiResponse& response, unsigned version, bool head) {
  http::response<http::empty_body> res{static_cast<http::status>(response.status), version};
  if (!response.content_type.empty()) res.set(http::field::content_type, response.content_type);
  for (auto& h : response.headers) res.insert(h.name, h.value);
  res.keep_alive(false);
  res.chunked(true);
  http::response_serializer<http::empty_body> serializer{res};
  boost::system::error_code ec;
  auto write_head = http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(write_head);
  if (ec || head) co_return;
  tcp::socket& socket = stream.socket();
  BodyStream& body = *response.stream;
  auto pump = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto next = body.next();
      std::optional<std::string> piece = co_await std::move(next);
      std::string framed;
      if (piece && piece->empty()) continue;
      if (piece) {
        framed = fmt::format("{:x}\r\n", piece->size());
        framed.append(*piece).append("\r\n");
      } else {
        framed = "0\r\n\r\n";
      }
      boost::system::error_code write_ec;
      auto write = asio::async_write(socket, asio::buffer(framed), asio::redirect_error(asio::use_awaitable, write_ec));
      co_await std::move(write);
      if (write_ec || !piece) co_return;
    }
  };
  auto watch = [&]() -> asio::awaitable<void> {
    char sink[512];
    for (;;) {
      boost::system::error_code read_ec;
      auto read = socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, read_ec));
      co_await std::move(read);
      if (read_ec) co_return;
    }
  };
  auto raced = common::race(pump(), watch());
  co_await std::move(raced);
}

asio::awaitable<void> serve_http1(Stream stream, std::string received, std::shared_ptr<const Router> router) {
  std::optional<common::IpAddr> peer;
  boost::system::error_code peer_ec;
  if (const auto remote = stream.socket().remote_endpoint(peer_ec); !peer_ec)
    peer = common::from_asio_address(remote.address()).to_canonical();
  beast::flat_buffer buffer;
  buffer.commit(asio::buffer_copy(buffer.prepare(received.size()), asio::buffer(received)));

  for (;;) {
    // Read the request head.
    Parser parser;
    // The limit is checked once the head is whole: Beast's own check stops
    // at the Content-Length field, before the fields after it are read.
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    stream.expires_after(kHeadReadTimeout);
    auto read_head = http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(read_head);
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout) co_return;
    if (ec) {
      // Not HTTP: answer 400 once and close, as a server does for a
      // malformed head.
      if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
          ec != http::error::partial_message) {
        http::response<http::empty_body> bad{http::status::bad_request, 11};
        bad.keep_alive(false);
        bad.prepare_payload();
        auto write = http::async_write(stream, bad, asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(write);
      }
      co_return;
    }
    stream.expires_never();

    // Read the body, telling a waiting client to send it first.
    const auto& head = parser.get();
    if (const auto expect = head.find(http::field::expect);
        expect != head.end() && common::equals_ignore_ascii_case(expect->value(), "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, head.version()};
      auto write = http::async_write(stream, go_on, asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(write);
      if (ec) co_return;
    }
    bool too_large = false;
    std::optional<std::string> body_error;
    if (const auto length = parser.content_length(); length && *length > kRequestBodyLimit) {
      too_large = true;  // not read: the connection ends after the answer
    } else if (!parser.is_done()) {
      parser.body_limit(kRequestBodyLimit);
      auto read_body = http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(read_body);
      if (ec == http::error::body_limit) too_large = true;
      else if (ec) body_error = ec.message();
    }
    http::request<http::string_body> req = parser.release();
    const bool head_method = req.method() == http::verb::head;
    ApiRequest request = to_api_request(req, too_large ? std::string() : std::move(req.body()), peer);
    request.body_too_large = too_large;
    request.body_error = body_error;
    const bool websocket_request = is_websocket_request(request);

    auto dispatch = router->dispatch(std::move(request));
    ApiResponse response = co_await std::move(dispatch);

    if (websocket_request && response.websocket) {
      // A client sends no frame before the handshake answer, so nothing
      // read past the request head is left behind.
      auto ws = run_websocket(std::move(stream), std::move(req), std::move(response.websocket),
                              std::move(response.headers));
      co_await std::move(ws);
      co_return;
    }
    if (response.stream) {
      auto streamed = serve_stream(stream, response, req.version(), head_method);
      co_await std::move(streamed);
      break;
    }
    // A body left unread (too long, or broken) ends the connection.
    const bool keep_alive = req.keep_alive() && !too_large && !body_error;
    auto write = write_response(stream, response, req.version(), head_method, keep_alive);
    ec = co_await std::move(write);
    if (ec || !keep_alive) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Errors after which accepting again can succeed.
bool accept_may_recover(const boost::system::error_code& ec) {
  namespace e = asio::error;
  return ec == e::connection_aborted || ec == e::connection_reset || ec == e::no_descriptors ||
         ec == e::no_buffer_space || ec == e::no_memory || ec == e::interrupted || ec == e::try_again ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == boost::system::errc::protocol_error;
}

asio::awaitable<std::string> accept_connections(tcp::acceptor& acceptor, std::shared_ptr<const Router> router,
                                                common::TaskGroup& connections) {
  for (;;) {
    boost::system::error_code ec;
    auto accept = acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    tcp::socket socket = co_await std::move(accept);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      if (!accept_may_recover(ec)) co_return ec.message();
      VESK_DEBUG(kHttpServerTarget, "accept error: {}", ec.message());
      asio::steady_timer pause(co_await asio::this_coro::executor, kAcceptPause);
      auto wait = pause.async_wait(asio::use_awaitable);
      co_await std::move(wait);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    (void)connections.spawn("api connection", serve_connection(std::move(socket), router));
  }
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router) {
  // Read as long as the bytes could still be the HTTP/2 preface; a client
  // that sends nothing gets as long as for a request head.
  Stream stream(std::move(socket));
  stream.expires_after(kHeadReadTimeout);
  std::string received;
  char chunk[kH2Preface.size()];
  while (received.size() < kH2Preface.size() && kH2Preface.starts_with(received)) {
    boost::system::error_code ec;
    auto read = stream.async_read_some(asio::buffer(chunk, kH2Preface.size() - received.size()),
                                       asio::redirect_error(asio::use_awaitable, ec));
    const std::size_t n = co_await std::move(read);
    if (ec) co_return;
    received.append(chunk, n);
  }
  stream.expires_never();
  if (received == kH2Preface) {
    auto h2 = detail::serve_h2c(stream.release_socket(), std::move(received), std::move(router));
    co_await std::move(h2);
    co_return;
  }
  auto h1 = serve_http1(std::move(stream), std::move(received), std::move(router));
  co_await std::move(h1);
}

asio::awaitable<std::string> serve_http(tcp::acceptor acceptor, std::shared_ptr<const Router> router) {
  common::TaskGroup connections(co_await asio::this_coro::executor, kHttpServerTarget, "API connection task failed");
  std::string error;
  auto loop = [&]() -> asio::awaitable<void> {
    auto run = accept_connections(acceptor, router, connections);
    error = co_await std::move(run);
  };
  auto body = loop();
  co_await common::supervise(connections, std::move(body));
  co_return error;
}

}  // namespace vesk::api
