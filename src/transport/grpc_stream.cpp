/*
 * Presents one open gRPC call as a byte stream. Each write becomes one message, while reads feed
 * DATA payloads to the message reader until it has payload bytes, and the trailers decide whether
 * the end of the body is an error. Failures recorded by fail_read and a normal end both stick, so
 * later reads repeat them.
 */
#include "transport/grpc_stream.hpp"

#include <algorithm>
#include <variant>

#include "common/asio_frame_warning.hpp"
#include "transport/h2_stream.hpp"

namespace asio = boost::asio;

namespace vesk::transport {
namespace {

using common::IoError;
using common::IoErrorKind;

IoError send_failure(const H2SendError& e) {
  if (const auto* h2 = std::get_if<H2Error>(&e)) return h2_error_to_io(*h2);
  return IoError(IoErrorKind::BrokenPipe, "grpc: h2 send stream closed");
}

}  // namespace

GrpcStream::GrpcStream(H2SendStream send, H2ResponseState gate, common::TaskHandle<void> driver,
                       asio::any_io_executor ex)
    : send_(std::move(send)), gate_(std::move(gate)), driver_(std::move(driver)), ex_(std::move(ex)) {}

GrpcStream::~GrpcStream() {
  // No END_STREAM: the halves go now, which cancels the call, and the
  // connection, with nothing left on it, closes.
  send_ = H2SendStream();
  gate_.reset();
  h2_release_driver(ex_, std::nullopt, std::move(driver_));
}

void GrpcStream::fail_read(IoError e) {
  // Keeps a copy before throwing, so that each later non-empty read throws the same error.
  read_failure_ = e;
  throw std::move(e);
}

asio::awaitable<std::size_t> GrpcStream::read(asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return 0;
  if (read_failure_) throw *read_failure_;
  for (;;) {
    auto ready = reader_.step();
    if (!ready) fail_read(std::move(ready.error()));
    // A payload larger than `buf` stays in the reader, and the next read continues it without
    // waiting for the network.
    if (*ready) co_return reader_.take({static_cast<std::uint8_t*>(buf.data()), buf.size()});
    if (ended_) co_return 0;
    auto next = gate_->next_data();
    auto payload = co_await std::move(next);
    if (payload) {
      reader_.feed(std::move(*payload));
      continue;
    }
    // The body ended: the call's status decides how.
    if (auto failure = grpc_status_failure(gate_->response().trailers())) fail_read(std::move(*failure));
    // Comes after the status check, so a call that failed partway through a message reports its
    // status rather than the cut.
    if (reader_.mid_message()) fail_read(IoError(IoErrorKind::UnexpectedEof, "grpc: stream ended inside a message"));
    ended_ = true;
    co_return 0;
  }
}

asio::awaitable<std::size_t> GrpcStream::write(asio::const_buffer buf) {
  if (buf.size() == 0) co_return 0;
  // One call sends at most one message, so a larger buffer gives a short write and the caller must
  // send the rest.
  const std::size_t n = std::min(buf.size(), kGrpcMaxPayload);
  auto message = encode_grpc_frame({static_cast<const std::uint8_t*>(buf.data()), n});
  auto send = send_.send_owned(std::move(message));
  auto sent = co_await std::move(send);
  if (!sent) throw send_failure(sent.error());
  co_return n;
}

asio::awaitable<void> GrpcStream::flush() { co_return; }

asio::awaitable<void> GrpcStream::shutdown() {
  // Ends only the sending half; the response can still be read.
  if (auto done = send_.finish(); !done) throw send_failure(done.error());
  co_return;
}

}  // namespace vesk::transport
