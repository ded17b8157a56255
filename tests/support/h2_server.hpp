// An HTTP/2 server on libnghttp2 for the tests and benchmarks of the HTTP/2
// client machinery: it serves one connection over any ProxyStream and hands
// each request to the test as a peer stream (request body in, response body
// out). Its receive windows move only as the peer reads, so a test controls
// the client's send capacity by reading or not.
//
// Single-threaded: the server, its peers and the tasks that drive them run on
// one io_context thread (the client under test may run anywhere).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "common/async/task.hpp"
#include "common/stream/proxy_stream.hpp"
#include "common/stream/transport_layer.hpp"

namespace vesk::test {

struct H2ServerOptions {
  // SETTINGS entries (nghttp2_settings_id, value) of the server's first
  // SETTINGS frame; none by default.
  std::vector<std::pair<std::int32_t, std::uint32_t>> settings;
  // The server's connection receive window when larger than 65535 (raised
  // by a WINDOW_UPDATE at the start).
  std::int32_t connection_window = 0;
  // The status of the response head sent when a request arrives; 0 sends no
  // head at all (a server that never answers).
  std::uint16_t status = 200;
  // END_STREAM on the response head: a response without a body.
  bool end_with_head = false;
  // Regular fields of the response head (such as a trailers-only gRPC
  // status), after ":status".
  std::vector<std::pair<std::string, std::string>> head_fields;
};

// What the server saw on its connection.
struct H2ServerCounts {
  std::size_t data_frames = 0;  // DATA frames received
  std::size_t end_streams = 0;  // frames received with END_STREAM
  std::size_t resets = 0;       // RST_STREAM frames received
  std::size_t goaways = 0;      // GOAWAY frames received
};

struct H2ServerCore;
struct H2ServerStream;

// H2ServerPeer: the server's side of one request. read: the request body (0
// at its END_STREAM; IoError ConnectionReset when the client reset the
// stream or the connection ended). write: response body bytes, at most 64
// KiB per call, taken once the previous ones are framed. shutdown: END_STREAM
// on the response. Dropping it resets a stream whose response is unfinished
// (CANCEL), or whose request is (NO_ERROR).
class H2ServerPeer final : public common::ProxyStream {
 public:
  H2ServerPeer(std::shared_ptr<H2ServerCore> core, std::shared_ptr<H2ServerStream> stream);
  ~H2ServerPeer() override;

  boost::asio::awaitable<std::size_t> read(boost::asio::mutable_buffer buf) override;
  boost::asio::awaitable<std::size_t> write(boost::asio::const_buffer buf) override;
  boost::asio::awaitable<void> flush() override;
  boost::asio::awaitable<void> shutdown() override;

  // reset sends RST_STREAM with `code`.
  void reset(std::uint32_t code);
  // finish_with_trailers ends the response with a HEADERS frame of
  // `fields` (END_STREAM) after the body bytes written, in place of
  // shutdown's END_STREAM on DATA.
  void finish_with_trailers(std::vector<std::pair<std::string, std::string>> fields);
  std::int32_t stream_id() const;

 private:
  std::shared_ptr<H2ServerCore> core_;
  std::shared_ptr<H2ServerStream> stream_;
};

struct H2ServerRequest {
  std::string method, scheme, authority, path;
  std::vector<std::pair<std::string, std::string>> headers;  // regular fields, in order
  std::unique_ptr<H2ServerPeer> peer;
};

class H2TestServer {
 public:
  explicit H2TestServer(H2ServerOptions options = {});
  // Closes what is left (see close).
  ~H2TestServer();
  H2TestServer(const H2TestServer&) = delete;
  H2TestServer& operator=(const H2TestServer&) = delete;

  // serve runs the server's side of one connection over `transport` until
  // the client closes it, it fails, or close() is called. Once per server.
  boost::asio::awaitable<void> serve(common::BoxedStream transport);
  // accept waits for the next request; throws std::runtime_error when the
  // connection ends first.
  boost::asio::awaitable<H2ServerRequest> accept();
  // close ends the connection at once: every waiting serve, accept and peer
  // operation returns or fails.
  void close();

  const H2ServerCounts& counts() const;
  // finished: serve has returned.
  bool finished() const;

 private:
  std::shared_ptr<H2ServerCore> core_;
};

// serve_over_tcp serves one connection of `server` on the server end of a
// loopback TCP pair, as a task that `serving` owns, and returns the client
// end. Both ends have TCP_NODELAY, as the dialer sets it: small frames
// (acknowledgements, window updates) must not wait for Nagle.
common::BoxedStream serve_over_tcp(boost::asio::io_context& io, const std::shared_ptr<H2TestServer>& server,
                                   common::TaskHandle<void>& serving);

// H2LayerSession: one connection of a layer under test to a fresh server:
// the layer's stream and the server's side of its request.
struct H2LayerSession {
  std::shared_ptr<H2TestServer> server;
  common::TaskHandle<void> serving;
  common::BoxedStream stream;
  H2ServerRequest request;
};

// open_layer_session connects `layer` (which must outlive the call) over
// serve_over_tcp to a fresh server with `options` and accepts its request.
// Throws std::runtime_error with the connect's error.
boost::asio::awaitable<H2LayerSession> open_layer_session(boost::asio::io_context& io, H2ServerOptions options,
                                                          const common::TransportLayer& layer);

// echo copies the request body of `peer` into its response body and ends it.
boost::asio::awaitable<void> echo(common::ProxyStream& peer);

}  // namespace vesk::test
