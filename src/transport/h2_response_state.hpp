// H2ResponseState: the response gate of one HTTP/2 request stream. Every
// read of a stream built on the HTTP/2 machinery passes it before taking
// body bytes: it waits for the response head (optionally under a time-out)
// and lets the body through only after an accepted status.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "transport/h2_connection.hpp"

namespace vesk::transport {

class H2ResponseState {
 public:
  enum class Phase : std::uint8_t { Awaiting, Body, Failed };

  // `label` (static text) prefixes the error texts: "h2" for the HTTP/2 and
  // gRPC layers, "xhttp", or the multiplexer's own. `expected_status` 0
  // accepts any 2xx status, any other value only itself. With a `deadline`
  // the head must arrive before it. With `end_on_graceful_reset`, a reset by
  // the peer with NO_ERROR reads as the end of the body.
  H2ResponseState(H2ResponseStream response, std::string_view label, std::uint16_t expected_status,
                  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                  bool end_on_graceful_reset = false);
  H2ResponseState(H2ResponseState&&) noexcept = default;
  H2ResponseState& operator=(H2ResponseState&&) noexcept = default;

  // ready returns once the gate is in Body, at once when it already is.
  // Throws IoError: TimedOut "{label}: response timeout" when the deadline
  // passes before the head; Other "{label}: unexpected response status {}"
  // (such as "404 Not Found") for a status not accepted; the stream's error
  // through h2_error_to_io; BrokenPipe "{label}: response stream already
  // failed" on every call after one of these. A cancelled wait changes
  // nothing. One caller at a time.
  boost::asio::awaitable<void> ready();

  // next_data runs ready(), then takes the next payload of the body and
  // gives its length back to the peer's windows at once (see
  // H2ResponseStream::data). Empty optional at the end of the body (and at a
  // graceful reset with end_on_graceful_reset). Throws IoError as ready()
  // does, and the stream's error through h2_error_to_io. A cancelled call
  // takes nothing.
  boost::asio::awaitable<std::optional<H2Payload>> next_data();

  Phase phase() const noexcept { return phase_; }
  std::string_view label() const noexcept { return label_; }
  H2ResponseStream& response() noexcept { return response_; }

 private:
  [[noreturn]] void fail(common::IoError e);

  H2ResponseStream response_;
  std::string_view label_;
  std::uint16_t expected_status_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool end_on_graceful_reset_;
  Phase phase_ = Phase::Awaiting;
};

// h2_response_state_with_timeout: a gate whose head must arrive within
// `timeout` from now (the xhttp layer: 15 s, expected 0, "xhttp"; the
// multiplexer: 5 s, expected 200).
H2ResponseState h2_response_state_with_timeout(H2ResponseStream response, std::chrono::seconds timeout,
                                               std::uint16_t expected_status, std::string_view label);

}  // namespace vesk::transport
