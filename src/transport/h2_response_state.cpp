/*
 * Keeps a response body behind a check of its head. The phase starts at Awaiting and moves to Body
 * or Failed, and next_data goes through ready() before each payload, so the check costs a wait
 * only until the head has been judged.
 */
#include "transport/h2_response_state.hpp"

#include <fmt/format.h>

#include "common/asio_frame_warning.hpp"
#include "common/http_status.hpp"

namespace asio = boost::asio;

namespace vesk::transport {

H2ResponseState::H2ResponseState(H2ResponseStream response, std::string_view label, std::uint16_t expected_status,
                                 std::optional<std::chrono::steady_clock::time_point> deadline,
                                 bool end_on_graceful_reset)
    : response_(std::move(response)),
      label_(label),
      expected_status_(expected_status),
      deadline_(deadline),
      end_on_graceful_reset_(end_on_graceful_reset) {}

void H2ResponseState::fail(common::IoError e) {
  // Recorded before the throw, so that later calls to ready() stop at the BrokenPipe error instead
  // of judging the head again.
  phase_ = Phase::Failed;
  deadline_.reset();
  throw std::move(e);
}

asio::awaitable<void> H2ResponseState::ready() {
  if (phase_ == Phase::Body) co_return;
  if (phase_ == Phase::Failed)
    throw common::IoError(common::IoErrorKind::BrokenPipe, fmt::format("{}: response stream already failed", label_));
  // A head that is already there wins over a deadline that has passed.
  auto head = response_.try_head();
  if (!head && deadline_) {
    const auto now = std::chrono::steady_clock::now();
    if (now < *deadline_) {
      auto wait = response_.head();
      auto got = co_await common::with_timeout(*deadline_ - now, std::move(wait));
      // The outer result belongs to the time-out, the inner one to the stream. On a time-out
      // `head` stays empty, just as when the deadline had passed before the wait, and both cases
      // end in the TimedOut error.
      if (got) head = std::move(*got);
    }
    if (!head) fail(common::IoError(common::IoErrorKind::TimedOut, fmt::format("{}: response timeout", label_)));
  } else if (!head) {
    auto wait = response_.head();
    head = co_await std::move(wait);
  }
  if (!*head) fail(h2_error_to_io(head->error()));
  const std::uint16_t status = **head;
  // With an expected status of 0, 204 passes and 304 fails; with 200, even 204 fails.
  const bool accepted = expected_status_ == 0 ? status >= 200 && status <= 299 : status == expected_status_;
  if (!accepted)
    fail(common::IoError(common::IoErrorKind::Other, fmt::format("{}: unexpected response status {}", label_,
                                                                 common::status_display(status))));
  phase_ = Phase::Body;
  // The deadline covers the head alone, so reads of the body are not timed here.
  deadline_.reset();
}

asio::awaitable<std::optional<H2Payload>> H2ResponseState::next_data() {
  co_await ready();
  auto got = co_await response_.data();
  if (got) co_return std::move(*got);
  // An error in the body leaves the phase at Body, so a further call asks the stream again instead
  // of throwing BrokenPipe.
  if (end_on_graceful_reset_ && got.error().is_graceful_remote_reset()) co_return std::nullopt;
  throw h2_error_to_io(got.error());
}

H2ResponseState h2_response_state_with_timeout(H2ResponseStream response, std::chrono::seconds timeout,
                                               std::uint16_t expected_status, std::string_view label) {
  // The clock starts here, not at the first read: with a time-out of 5 s and a first read after 3
  // s, 2 s remain.
  return H2ResponseState(std::move(response), label, expected_status, std::chrono::steady_clock::now() + timeout);
}

}  // namespace vesk::transport
