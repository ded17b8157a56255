// The request stream handles of h2_connection.hpp: they hand their work to
// the driver through the state in h2_session_state.hpp.
#include "transport/h2_connection.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/asio_frame_warning.hpp"
#include "transport/h2_session_state.hpp"

namespace asio = boost::asio;

namespace vesk::transport {

using common::detail::throw_cancelled;

namespace {

// release_handle drops one half's hold on its stream.
void release_handle(H2Connection& c, const std::shared_ptr<H2ExchangeState>& st) {
  // An exchange starts with two handles, one for each half, so only the second release gets past
  // the count. It marks the exchange released and queues it for the driver; once the connection
  // has ended there is nothing left to queue for, but the live count still has to drop.
  std::lock_guard lock(c.mutex);
  if (--st->handles > 0) return;
  st->released = true;
  --c.live_exchanges;
  if (!c.ended) queue_locked(c, st);
}

}  // namespace

// Takes over one of the two handles that send_request has already counted, so nothing is
// incremented here.
H2SendStream::H2SendStream(std::shared_ptr<H2Connection> c, std::shared_ptr<H2ExchangeState> s)
    : conn_(std::move(c)), state_(std::move(s)) {}

H2SendStream& H2SendStream::operator=(H2SendStream&& other) noexcept {
  if (this != &other) {
    // The hold on the old stream goes first, while conn_ still names the connection it belongs to.
    // Moving then leaves other.state_ null, which keeps the destructor of `other` from releasing
    // the same handle twice.
    if (state_) release_handle(*conn_, state_);
    conn_ = std::move(other.conn_);
    state_ = std::move(other.state_);
  }
  return *this;
}

H2SendStream::~H2SendStream() {
  if (state_) release_handle(*conn_, state_);
}

asio::awaitable<std::expected<std::size_t, H2SendError>> H2SendStream::send_data(asio::const_buffer buf) {
  H2Connection& c = *conn_;
  H2ExchangeState& st = *state_;
  {
    std::lock_guard lock(c.mutex);
    if (st.error) co_return std::unexpected(*st.error);
    if (st.finish_requested || st.closed || c.ended) co_return std::unexpected(H2SendClosed{});
    // The buffer is lent, not copied: the caller must keep its bytes alive and unchanged until
    // this call has finished.
    st.offer = static_cast<const std::uint8_t*>(buf.data());
    st.offer_len = buf.size();
    st.taken = 0;
    st.offer_done = false;
    queue_locked(c, state_);
  }
  auto wait = wait_until(st.writers, [&] { return st.offer_done || st.error || st.closed; });
  const bool cancelled = !co_await std::move(wait);
  std::unique_lock lock(c.mutex);
  // Withdrawn under the lock before returning, so the driver cannot read the buffer once the
  // caller may reuse it. A partial take is a success: if 4 of 10 bytes were taken the result is 4,
  // and the caller offers the other 6 again.
  st.offer = nullptr;
  // Bytes the driver took are the connection's now: report them even when
  // the wait was cancelled.
  if (st.taken != 0) co_return st.taken;
  if (cancelled) {
    lock.unlock();
    throw_cancelled();
  }
  if (st.error) co_return std::unexpected(*st.error);
  co_return std::unexpected(H2SendClosed{});
}

asio::awaitable<std::expected<void, H2SendError>> H2SendStream::send_owned(H2Payload bytes) {
  H2Connection& c = *conn_;
  H2ExchangeState& st = *state_;
  // There is one slot for an owned payload, so a second call waits here until the first payload is
  // no longer pending. Success means that the payload was queued, not that it was sent.
  auto wait = wait_until(st.writers, [&] { return !st.owned_pending() || st.error || st.closed || c.ended; });
  if (!co_await std::move(wait)) throw_cancelled();
  std::lock_guard lock(c.mutex);
  // The wait also ends when the stream fails or closes, so those cases are sorted out before the
  // slot is written. A recorded error is preferred to the less telling H2SendClosed.
  if (st.error) co_return std::unexpected(*st.error);
  if (st.finish_requested || st.closed || c.ended) co_return std::unexpected(H2SendClosed{});
  st.owned = std::move(bytes);
  st.owned_pos = 0;
  queue_locked(c, state_);
  co_return std::expected<void, H2SendError>{};
}

std::expected<void, H2SendError> H2SendStream::finish() {
  H2Connection& c = *conn_;
  H2ExchangeState& st = *state_;
  std::lock_guard lock(c.mutex);
  if (st.error) return std::unexpected(*st.error);
  if (st.finish_requested || st.closed || c.ended) return std::unexpected(H2SendClosed{});
  // Only a request to the driver, so finish does not wait for the end of the body to go out. From
  // here on send_data, send_owned and a second finish get H2SendClosed, or the stream's error if
  // it has one.
  st.finish_requested = true;
  queue_locked(c, state_);
  return {};
}

H2ResponseStream::H2ResponseStream(std::shared_ptr<H2Connection> c, std::shared_ptr<H2ExchangeState> s)
    : conn_(std::move(c)), state_(std::move(s)) {}

H2ResponseStream& H2ResponseStream::operator=(H2ResponseStream&& other) noexcept {
  if (this != &other) {
    if (state_) release_handle(*conn_, state_);
    conn_ = std::move(other.conn_);
    state_ = std::move(other.state_);
  }
  return *this;
}

H2ResponseStream::~H2ResponseStream() {
  if (state_) release_handle(*conn_, state_);
}

std::optional<std::expected<std::uint16_t, H2Error>> H2ResponseStream::try_head() const {
  std::lock_guard lock(conn_->mutex);
  // The status is looked at before the error, so a head that arrived ahead of a reset is still
  // reported; the error then comes out of data().
  if (state_->status) return *state_->status;
  if (state_->error) return std::unexpected(*state_->error);
  return std::nullopt;
}

asio::awaitable<std::expected<std::uint16_t, H2Error>> H2ResponseStream::head() {
  H2ExchangeState& st = *state_;
  // Waiting does not use up the status, so head() and try_head() can be called again and give the
  // same answer.
  auto wait = wait_until(st.readers, [&] { return st.status || st.error; });
  if (!co_await std::move(wait)) throw_cancelled();
  std::lock_guard lock(conn_->mutex);
  if (st.status) co_return *st.status;
  co_return std::unexpected(*st.error);
}

asio::awaitable<std::expected<std::optional<H2Payload>, H2Error>> H2ResponseStream::data() {
  H2Connection& c = *conn_;
  H2ExchangeState& st = *state_;
  auto wait = wait_until(st.readers, [&] { return !st.inbox.empty() || st.body_ended || st.error; });
  if (!co_await std::move(wait)) throw_cancelled();
  std::lock_guard lock(c.mutex);
  // Queued payloads go before the end and before an error, so bytes received ahead of a reset
  // still reach the caller.
  if (!st.inbox.empty()) {
    H2Payload p = std::move(st.inbox.front());
    st.inbox.pop_front();
    // inbox_bytes follows the payloads still queued: with 10 and 5 bytes waiting, taking the first
    // leaves 5 here and adds 10 to to_consume.
    st.inbox_bytes -= p.size();
    // Given back as soon as it is taken, not when the caller has used it.
    st.to_consume += p.size();
    if (!c.ended) queue_locked(c, state_);
    co_return std::optional<H2Payload>(std::move(p));
  }
  if (st.body_ended) co_return std::optional<H2Payload>();
  // The wait ended with neither a payload nor the end of the body, so error is set and can be
  // dereferenced.
  co_return std::unexpected(*st.error);
}

H2Fields H2ResponseStream::trailers() const {
  std::lock_guard lock(conn_->mutex);
  // Empty until the body has ended, so the useful time to ask is after data() has returned its
  // empty optional.
  return state_->body_ended ? state_->trailers : H2Fields();
}

std::size_t H2ResponseStream::buffered() const {
  std::lock_guard lock(conn_->mutex);
  return state_->inbox_bytes;
}

H2SendRequest::H2SendRequest(std::shared_ptr<H2Connection> c) : conn_(std::move(c)) {
  std::lock_guard lock(conn_->mutex);
  ++conn_->senders;
}

H2SendRequest::H2SendRequest(const H2SendRequest& other) : conn_(other.conn_) {
  // A handle without a connection holds no count, and neither does its copy.
  if (!conn_) return;
  std::lock_guard lock(conn_->mutex);
  ++conn_->senders;
}

H2SendRequest& H2SendRequest::operator=(H2SendRequest other) noexcept {
  // `other` is taken by value and already carries its own count, so the swap leaves the totals
  // right. The old connection's count is given up when the parameter is destroyed.
  std::swap(conn_, other.conn_);
  return *this;
}

H2SendRequest::~H2SendRequest() {
  if (!conn_) return;
  std::lock_guard lock(conn_->mutex);
  // The driver is kicked only when neither a sender nor an exchange is left. If exchanges are
  // still live, the last release_handle queues its exchange instead.
  if (--conn_->senders == 0 && conn_->live_exchanges == 0) kick_locked(*conn_);
}

asio::awaitable<std::expected<H2RequestStreams, H2Error>> H2SendRequest::send_request(H2RequestHead head) {
  H2Connection& c = *conn_;
  // The exchange is built on the connection's mutex, so one lock covers the state of both.
  auto st = std::make_shared<H2ExchangeState>(c.mutex);
  {
    std::lock_guard lock(c.mutex);
    if (c.failure) co_return std::unexpected(*c.failure);
    st->to_submit = std::move(head);
    // Set before the two halves exist, because their constructors do not count themselves and each
    // destructor takes one away.
    st->handles = 2;
    ++c.live_exchanges;
    queue_locked(c, st);
  }
  // The halves own the stream from here on, so a cancelled wait drops it.
  H2RequestStreams out{H2ResponseStream(conn_, st), H2SendStream(conn_, st)};
  auto wait = wait_until(st->readers, [&] { return st->submitted || c.ended; });
  if (!co_await std::move(wait)) throw_cancelled();
  {
    std::lock_guard lock(c.mutex);
    // The wait ended without a submission, so the connection has ended; this relies on failure
    // being set by then.
    if (!st->submitted) co_return std::unexpected(*c.failure);
    // An id of 0 after submission means that no stream was opened, and the reason is in error.
    // Returning here destroys `out`, which releases both handles.
    if (st->id == 0) co_return std::unexpected(*st->error);
  }
  co_return out;
}

}  // namespace vesk::transport
