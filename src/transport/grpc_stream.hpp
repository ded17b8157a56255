// GrpcStream: a ProxyStream carried in one gRPC call over HTTP/2 (the gun
// framing of grpc_frame.hpp): each write is one message of the request
// body, reads take the payloads of the response body's messages. Returned by
// GrpcLayer. Passes the StreamContract suite (tests/transport/
// grpc_stream_test.cpp), cancelled writes included.
#pragma once

#include <cstddef>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "common/async/task.hpp"
#include "common/io_error.hpp"
#include "common/stream/proxy_stream.hpp"
#include "transport/grpc_frame.hpp"
#include "transport/h2_connection.hpp"
#include "transport/h2_response_state.hpp"

namespace vesk::transport {

class GrpcStream final : public common::ProxyStream {
 public:
  // `driver`: the connection's driver task (the call is its only stream).
  // `ex`: where the clean-up after a drop runs.
  GrpcStream(H2SendStream send, H2ResponseState gate, common::TaskHandle<void> driver,
             boost::asio::any_io_executor ex);
  // Drops the call without END_STREAM (the connection resets it) and lets
  // the driver end within kH2DropCleanupTime (h2_release_driver).
  ~GrpcStream() override;
  GrpcStream(const GrpcStream&) = delete;
  GrpcStream& operator=(const GrpcStream&) = delete;

  // read: payload bytes of the received messages, after the response gate;
  // each DATA payload goes back to the peer's windows as it is taken. 0 at
  // the end of the body when the call ended cleanly (grpc-status 0 or
  // none). Errors (sticky): IoError ConnectionAborted "grpc: call failed
  // with status {}: {}" for another status; UnexpectedEof "grpc: stream
  // ended inside a message" for a body cut inside a message; InvalidData
  // for a message over the cap or malformed (GrpcMessageReader::step); the
  // gate's errors and the stream's through h2_error_to_io.
  boost::asio::awaitable<std::size_t> read(boost::asio::mutable_buffer buf) override;
  // write sends all of `buf` as one message (up to kGrpcMaxPayload bytes)
  // and returns its length once the message is handed to the connection
  // (H2SendStream::send_owned); it waits while the previous message has
  // not yet gone out. Cancelled while waiting, nothing is sent. Errors:
  // BrokenPipe "grpc: h2 send stream closed" after shutdown or a clean
  // close, else the stream's error through h2_error_to_io. An empty write
  // returns 0 and sends nothing.
  boost::asio::awaitable<std::size_t> write(boost::asio::const_buffer buf) override;
  boost::asio::awaitable<void> flush() override;
  // shutdown asks for END_STREAM after the messages handed over. Every call
  // asks again: a second one fails as a write after shutdown does.
  boost::asio::awaitable<void> shutdown() override;

 private:
  [[noreturn]] void fail_read(common::IoError e);

  H2SendStream send_;
  std::optional<H2ResponseState> gate_;
  GrpcMessageReader reader_;
  std::optional<common::IoError> read_failure_;
  bool ended_ = false;
  common::TaskHandle<void> driver_;
  boost::asio::any_io_executor ex_;
};

}  // namespace vesk::transport
