#include "transport/h2_stream.hpp"

#include <algorithm>
#include <cstring>
#include <variant>

#include <boost/asio/io_context.hpp>

#include "common/asio_frame_warning.hpp"
#include "common/async/race.hpp"
#include "common/async/strand_base.hpp"
#include "common/async/timeout.hpp"
#include "common/log.hpp"

namespace asio = boost::asio;

namespace vesk::transport {
namespace {

constexpr std::string_view kLogTarget = "vesk_transport::h2";

std::string send_error_text(const H2SendError& e) {
  if (const auto* h2 = std::get_if<H2Error>(&e)) return h2->display();
  return "send stream closed";
}

// drain_response takes the body until it ends or fails, so that the peer's
// windows keep moving and the stream can close; it owns the gate, so the
// response half goes when it ends.
asio::awaitable<void> drain_response(H2ResponseState gate) {
  try {
    for (;;) {
      auto next = gate.next_data();
      if (!co_await std::move(next)) co_return;
    }
  } catch (const common::IoError&) {
    // A failed response is as finished as an ended one here.
  }
}

asio::awaitable<void> join_driver(common::TaskHandle<void>& driver) {
  if (driver.is_detached()) co_return;
  auto join = driver.join();
  (void)co_await std::move(join);
}

// drain_and_join runs both side by side; the first to fail cancels the other
// and its exception is rethrown once both have ended.
asio::awaitable<void> drain_and_join(H2ResponseState gate, common::TaskHandle<void>& driver) {
  const auto on_error = [](std::size_t, const std::exception_ptr& e) { return e != nullptr; };
  auto both = common::race_when(on_error, drain_response(std::move(gate)), join_driver(driver));
  auto ended = co_await std::move(both);
  const auto& [drained, joined] = ended.outcomes;
  for (const std::size_t i : ended.order) {
    const std::exception_ptr e = i == 0 ? common::error_of(drained) : common::error_of(joined);
    if (e) std::rethrow_exception(e);
  }
}

asio::awaitable<void> release_cleanup(std::optional<H2ResponseState> gate, common::TaskHandle<void> driver) {
  bool in_time = false;
  if (gate) {
    auto both = drain_and_join(std::move(*gate), driver);
    auto outcome = co_await common::with_timeout(kH2DropCleanupTime, std::move(both));
    in_time = outcome.has_value();
  } else {
    auto join = join_driver(driver);
    auto outcome = co_await common::with_timeout(kH2DropCleanupTime, std::move(join));
    in_time = outcome.has_value();
  }
  if (in_time) co_return;
  driver.abort();
  auto join = join_driver(driver);
  co_await std::move(join);
}

bool context_stopped(const asio::any_io_executor& ex) {
  const asio::any_io_executor base = common::beneath_strand(ex);
  const auto* io = base.target<asio::io_context::executor_type>();
  return io != nullptr && io->context().stopped();
}

}  // namespace

H2Stream::H2Stream(H2SendStream send, H2ResponseState gate, common::TaskHandle<void> driver,
                   asio::any_io_executor ex)
    : send_(std::move(send)), gate_(std::move(gate)), driver_(std::move(driver)), ex_(std::move(ex)) {}

H2Stream::~H2Stream() { h2_stream_release(*this); }

asio::awaitable<std::size_t> H2Stream::read(asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return 0;
  while (read_pos_ == read_buf_.size()) {
    auto next = gate_->next_data();
    auto payload = co_await std::move(next);
    if (!payload) co_return 0;
    read_buf_ = std::move(*payload);
    read_pos_ = 0;
  }
  const std::size_t n = std::min(buf.size(), read_buf_.size() - read_pos_);
  std::memcpy(buf.data(), read_buf_.data() + read_pos_, n);
  read_pos_ += n;
  co_return n;
}

asio::awaitable<std::size_t> H2Stream::write(asio::const_buffer buf) {
  if (buf.size() == 0) co_return 0;
  auto send = send_.send_data(asio::buffer(buf.data(), std::min(buf.size(), kH2MaxWriteChunk)));
  auto sent = co_await std::move(send);
  if (sent) co_return *sent;
  if (std::holds_alternative<H2SendClosed>(sent.error()))
    throw common::IoError(common::IoErrorKind::BrokenPipe, "h2: send stream closed");
  throw h2_error_to_io(std::get<H2Error>(sent.error()));
}

asio::awaitable<void> H2Stream::flush() { co_return; }

asio::awaitable<void> H2Stream::shutdown() {
  h2_finish(*this);
  co_return;
}

void h2_finish(H2Stream& s) {
  if (s.finished_ || !s.send_.is_valid()) return;
  s.finished_ = true;
  if (auto done = s.send_.finish(); !done)
    VESK_DEBUG(kLogTarget, "h2: END_STREAM not sent: {}", send_error_text(done.error()));
}

void h2_stream_release(H2Stream& s) {
  h2_finish(s);
  s.send_ = H2SendStream();
  std::optional<H2ResponseState> gate = std::move(s.gate_);
  s.gate_.reset();
  common::TaskHandle<void> driver = std::move(s.driver_);
  if (!gate) return;
  h2_release_driver(s.ex_, std::move(gate), std::move(driver));
}

void h2_release_driver(const asio::any_io_executor& ex, std::optional<H2ResponseState> gate,
                       common::TaskHandle<void> driver) {
  if (context_stopped(ex)) return;  // `driver` aborts the driver as it goes
  // A runtime that is shutting down drops the task unstarted, which aborts
  // the driver the same way.
  common::spawn(ex, release_cleanup(std::move(gate), std::move(driver))).detach();
}

}  // namespace vesk::transport
