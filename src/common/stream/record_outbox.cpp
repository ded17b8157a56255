#include "common/stream/record_outbox.hpp"

#include <exception>
#include <string>
#include <tuple>
#include <utility>

#include "common/async/race.hpp"
#include "common/async/yield.hpp"
#include "common/io_error.hpp"

namespace vesk::common {

namespace asio = boost::asio;

bool RecordOutbox::has_output() {
  std::lock_guard lock(mu_);
  return !queued_.empty() || sending_left_;
}

asio::awaitable<AsyncMutexGuard> RecordOutbox::lock_drain() {
  if (auto guard = drain_lock_.try_lock()) co_return std::move(*guard);
  co_return co_await drain_lock_.lock();
}

asio::awaitable<void> RecordOutbox::send_held() {
  for (;;) {
    if (sending_.empty()) {
      bool done = false;
      {
        std::lock_guard lock(mu_);
        // Take everything queued so far; the other direction keeps queueing
        // into the emptied queue while this buffer is written.
        swap(queued_, sending_);
        sending_left_ = !sending_.empty();
        done = !sending_left_;
      }
      if (done) co_return;
    }
    const auto run = sending_.front();
    const std::size_t n = co_await inner_.write(asio::buffer(run.data(), run.size()));
    if (n == 0) throw IoError(IoErrorKind::WriteZero, std::string(write_zero_text_));
    sending_.consume(n);
  }
}

asio::awaitable<void> RecordOutbox::send() {
  auto guard = co_await lock_drain();
  co_await send_held();
}

std::optional<AsyncMutexGuard> RecordOutbox::try_drain() {
  if (!has_output()) return std::nullopt;
  return drain_lock_.try_lock();
}

asio::awaitable<void> RecordOutbox::send_beside([[maybe_unused]] AsyncMutexGuard guard) {
  co_await send_held();
}

asio::awaitable<void> RecordOutbox::send_ready() {
  auto guard = try_drain();
  if (!guard) co_return;
  // The send runs until the inner stream makes it wait and the reader's
  // turn comes round; its outcome is the writer's business.
  auto sending = send_beside(std::move(*guard));
  auto turn = yield_now();
  auto raced = race(std::move(sending), std::move(turn));
  co_await std::move(raced);
}

asio::awaitable<RecordRead> RecordOutbox::read_record(RecordReadState& state, const RecordHeaderCheck* check_header,
                                                      ByteQueue* prefix, bool eof_at_boundary_is_clean) {
  auto guard = try_drain();
  if (!guard) co_return co_await read_tls_record(inner_, state, label_, check_header, prefix, eof_at_boundary_is_clean);
  auto sending = send_beside(std::move(*guard));
  auto reading = read_tls_record(inner_, state, label_, check_header, prefix, eof_at_boundary_is_clean);
  // Only the read's end stops the send: a send that ends first leaves the
  // read going.
  auto raced = race_when([](std::size_t index, const std::exception_ptr&) { return index == 1; }, std::move(sending),
                         std::move(reading));
  auto done = co_await std::move(raced);
  auto& read = std::get<1>(done.outcomes);
  if (!read) std::rethrow_exception(read.error());
  co_return *read;
}

}  // namespace vesk::common
