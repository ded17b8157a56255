// The state behind an HTTP/2 client connection and its request streams,
// shared by the driver (h2_connection.cpp) and the stream handles
// (h2_request_streams.cpp). Internal to this module; the locking rule: the
// fields marked "driver only" belong to the driver, everything else is
// guarded by H2Connection::mutex, which is never held across a suspension
// nor around a call that runs session callbacks (those take it themselves).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "common/async/wait_queue.hpp"
#include "transport/h2_connection.hpp"

struct nghttp2_session;

namespace vesk::transport {

// The most bytes of trailer fields a response may carry (names and values);
// a larger block resets the stream.
inline constexpr std::size_t kMaxTrailerBytes = 64 * 1024;

using H2IdleChannel = boost::asio::experimental::channel<void(boost::system::error_code)>;

// One request stream, shared by its two halves and the driver. Fields are
// guarded by the connection's mutex unless marked otherwise.
struct H2ExchangeState {
  explicit H2ExchangeState(std::mutex& m) : readers(m), writers(m) {}

  std::int32_t id = 0;  // 0 until submitted
  std::optional<H2RequestHead> to_submit;
  bool submitted = false;  // the submission's outcome is known
  bool active = false;     // counted among the connection's open streams
  bool closed = false;     // the session closed the stream
  // Set when the stream fails; sticks, and ends both directions.
  std::optional<H2Error> error;

  // Response.
  std::optional<std::uint16_t> status;
  std::deque<H2Payload> inbox;
  std::size_t inbox_bytes = 0;
  bool body_ended = false;
  std::size_t to_consume = 0;  // taken by the reader, not yet given back
  // Regular fields of the HEADERS frame that ended the response, and their
  // size, bounded by kMaxTrailerBytes.
  H2Fields trailers;
  std::size_t trailer_bytes = 0;

  // Upload: the waiting writer's buffer (valid until it withdraws the offer)
  // and how much of it the session has framed so far. The session copies
  // straight from it into DATA frames.
  const std::uint8_t* offer = nullptr;
  std::size_t offer_len = 0;
  std::size_t taken = 0;
  bool offer_done = false;  // the writer may go: `taken` is final
  // A message handed over whole (send_owned): the session frames it from
  // here, then frees it and lets the next one in.
  H2Payload owned;
  std::size_t owned_pos = 0;
  bool finish_requested = false;

  int handles = 0;  // live halves
  bool released = false;
  bool release_done = false;
  bool dirty = false;  // queued for the driver

  bool owned_pending() const noexcept { return owned_pos != owned.size(); }

  // Driver only.
  std::uint16_t pending_status = 0;
  std::optional<std::uint32_t> peer_reset;

  common::detail::WaitQueue readers;  // the response half (and the submitter)
  common::detail::WaitQueue writers;  // the upload half
};

class H2Connection {
 public:
  H2Connection() : ready_waiters(mutex) {}
  ~H2Connection();

  std::mutex mutex;
  // Touched by h2_handshake, then by the driver only.
  nghttp2_session* session = nullptr;
  common::BoxedStream inner;

  // Under mutex.
  bool ended = false;              // the driver has finished
  std::optional<H2Error> failure;  // what fails every stream from now on
  bool settings_seen = false;
  std::uint32_t peer_max_streams = 0;
  std::size_t active_streams = 0;
  std::optional<std::uint32_t> goaway_received;
  std::size_t senders = 0;
  std::size_t live_exchanges = 0;
  std::vector<std::shared_ptr<H2ExchangeState>> dirty;
  // Work for the driver is waiting; taken by the driver before it starts on it.
  bool kicked = false;
  // The idle driver waits for a message on this channel of its strand; a
  // kick sends one there. A channel rather than a wait queue, so that the
  // wait of an idle driver belongs to the io_context, which destroys it
  // (and the driver's frame) when it goes down first.
  std::shared_ptr<H2IdleChannel> idle;
  bool idle_waiting = false;
  common::detail::WaitQueue ready_waiters;

  // Driver only.
  std::unordered_map<std::int32_t, std::shared_ptr<H2ExchangeState>> streams;
  std::optional<std::uint32_t> goaway_sent;
  std::size_t orphan_bytes = 0;  // DATA for dropped streams, to give back
  // Streams whose offer the session took from in the current send batch.
  std::vector<std::shared_ptr<H2ExchangeState>> framed;
  bool terminating = false;
};

// kick_locked wakes the driver for the work just queued.
void kick_locked(H2Connection& c);
// queue_locked hands a stream's new work (submission, offer, consumption,
// finish, release) to the driver.
void queue_locked(H2Connection& c, const std::shared_ptr<H2ExchangeState>& st);

// wait_until parks on `q` until `ready` (run under the connection's lock,
// which is `q`'s) holds, and returns true; false when the wait was cancelled
// first. A wake-up only says "look again": it may come for another reason
// than the one awaited.
template <class Ready>
boost::asio::awaitable<bool> wait_until(common::detail::WaitQueue& q, Ready ready) {
  for (;;) {
    common::detail::Waiter w;
    auto check = [&] { return ready() ? common::detail::Wake::Ready : common::detail::Wake::Pending; };
    // Cancelled, or Closed: the queue went away under the wait.
    if (co_await common::detail::park(q, w, check) != common::detail::Wake::Ready) co_return false;
    std::lock_guard lock(q.mutex());
    if (ready()) co_return true;
  }
}

}  // namespace vesk::transport
