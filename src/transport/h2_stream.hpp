// H2Stream: a ProxyStream over one HTTP/2 request: writes are the request
// body, reads the response body after its head passed the response gate.
// Returned by the HTTP/2 and xhttp layers; the h2 multiplexer makes one per
// stream. Passes the StreamContract suite (tests/transport/h2_stream_test.cpp),
// cancelled writes included.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "common/async/task.hpp"
#include "common/stream/proxy_stream.hpp"
#include "transport/h2_connection.hpp"
#include "transport/h2_response_state.hpp"

namespace vesk::transport {

// The most one write hands to the connection.
inline constexpr std::size_t kH2MaxWriteChunk = 65536;
// How long the clean-up after a drop lets the connection finish on its own.
inline constexpr std::chrono::seconds kH2DropCleanupTime{1};

class H2Stream final : public common::ProxyStream {
 public:
  // `driver`: the connection's driver task when this stream is its only user
  // (the HTTP/2 and xhttp layers), else empty. `ex`: where the clean-up
  // after a drop runs.
  H2Stream(H2SendStream send, H2ResponseState gate, common::TaskHandle<void> driver,
           boost::asio::any_io_executor ex);
  // Runs h2_stream_release.
  ~H2Stream() override;
  H2Stream(const H2Stream&) = delete;
  H2Stream& operator=(const H2Stream&) = delete;

  // read: body bytes after the gate (H2ResponseState::next_data and its
  // errors); 0 at the end of the body. Each received DATA payload goes back
  // to the peer's windows as soon as it is taken, before the caller has
  // read all of it. An empty buffer completes at once.
  boost::asio::awaitable<std::size_t> read(boost::asio::mutable_buffer buf) override;
  // write hands at most kH2MaxWriteChunk bytes to the connection, and no
  // more than the peer's send windows allow now; waits while they allow
  // nothing. Returns the count taken (the caller writes the rest again).
  // Cancelled while waiting, it has taken nothing; bytes already taken are
  // reported. Errors: IoError BrokenPipe "h2: send stream closed" after
  // shutdown or a clean close, else the stream's error through
  // h2_error_to_io. An empty write returns 0 and sends nothing.
  boost::asio::awaitable<std::size_t> write(boost::asio::const_buffer buf) override;
  // flush has nothing to do: the connection sends what writes handed it.
  boost::asio::awaitable<void> flush() override;
  // shutdown runs h2_finish and succeeds whatever its outcome.
  boost::asio::awaitable<void> shutdown() override;

  // h2_finish ends the upload once: END_STREAM after the bytes already
  // taken. A send side that is already gone is logged at debug and
  // otherwise ignored; later calls do nothing.
  friend void h2_finish(H2Stream& s);
  // h2_stream_release: the clean-up of a dropped stream. h2_finish, then a
  // task (common::spawn on the stream's executor) that takes the response
  // gate and the driver and, for up to kH2DropCleanupTime, drains the
  // response (giving its capacity back) while waiting for the driver to
  // end; past that it aborts the driver and waits for it. When the
  // executor's context is stopped, the driver is aborted at once. Called
  // once, by the destructor (or by the owner of the parts); the stream can
  // do nothing afterwards.
  friend void h2_stream_release(H2Stream& s);

 private:
  H2SendStream send_;
  std::optional<H2ResponseState> gate_;
  H2Payload read_buf_;
  std::size_t read_pos_ = 0;
  common::TaskHandle<void> driver_;
  boost::asio::any_io_executor ex_;
  bool finished_ = false;
};

void h2_finish(H2Stream& s);
void h2_stream_release(H2Stream& s);

// h2_release_driver: the clean-up after the drop of a connection's only
// stream. A task on `ex` waits up to kH2DropCleanupTime for `driver` to end,
// meanwhile draining `gate` when one is given (so that the response can
// finish), and aborts the driver when the time passes. When ex's context is
// stopped, the driver is aborted at once.
void h2_release_driver(const boost::asio::any_io_executor& ex, std::optional<H2ResponseState> gate,
                       common::TaskHandle<void> driver);

}  // namespace vesk::transport
