/*
 * Samples the traffic counters and the process memory on a ticker and broadcasts the JSON text to
 * clients, which get it as body lines or as WebSocket messages; log events go out in the same two
 * forms. Subscribing joins the sender stored in the hub or, when there is none, creates a channel
 * and spawns the feed task, which publishes until a tick finds no receiver. A receiver is then
 * wrapped in a BodyStream, used directly as a response body or drained into a channel by
 * send_texts. A stored sender means that a feed is running, so the hub's mutex guards reading,
 * setting and clearing it.
 */
#include "api/feeds.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/api_error.hpp"
#include "api/json_text.hpp"
#include "api/process_memory.hpp"
#include "common/async/race.hpp"
#include "common/async/task.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;
using common::broadcast::RecvErrorKind;
using common::log::LogLevel;
using FeedSender = common::broadcast::Sender<std::string>;

constexpr std::string_view kFeedsTarget = "vesk_api::routes";

class IntervalTicker final : public FeedTicker {
 public:
  explicit IntervalTicker(std::chrono::steady_clock::duration period) : period_(period) {}

  // The first call only sets the deadline one period ahead and returns without waiting. Later
  // calls wait for the deadline and then move it. With a 1 s period, a deadline of 1 s and a
  // wake-up at 3.5 s, the next deadline is max(2, 3.5) = 3.5 s: one immediate tick stands in for
  // those missed at 2 s and 3 s.
  asio::awaitable<void> tick() override {
    if (!next_) {
      next_ = std::chrono::steady_clock::now() + period_;
      co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, *next_);
    auto wait = timer.async_wait(asio::use_awaitable);
    co_await std::move(wait);
    // A feed that fell behind skips the ticks it missed.
    *next_ = std::max(*next_ + period_, std::chrono::steady_clock::now());
  }

 private:
  std::chrono::steady_clock::duration period_;
  std::optional<std::chrono::steady_clock::time_point> next_;
};

// Counts the feed task out when it ends (it was counted in when spawned).
// A task that ends otherwise than by finding no client (it failed, or was
// aborted) empties the hub itself, so that the next client starts a new
// feed instead of waiting on a dead one.
struct LiveTask {
  explicit LiveTask(FeedHubPtr h) : hub(std::move(h)) {}
  // When hub_emptied is set the sender must be left alone: last_receiver_gone has released the
  // lock since, and a new client may already have stored the sender of a new feed, which a reset
  // here would cut off from later subscribers.
  ~LiveTask() {
    if (!hub_emptied) {
      std::lock_guard lock(hub->mutex);
      hub->sender.reset();
    }
    hub->live_tasks.fetch_sub(1, std::memory_order_acq_rel);
  }
  FeedHubPtr hub;
  bool hub_emptied = false;
};

// A clock set in the hub replaces the steady one, so a feed can be driven without real time
// passing.
std::unique_ptr<FeedTicker> make_ticker(const FeedHub& hub) {
  return hub.clock ? hub.clock() : interval_ticker(kFeedPeriod);
}

// last_receiver_gone: true when no client is left; the hub is then emptied
// under its lock. Counted twice, so that a client subscribing between the
// two counts keeps the feed.
bool last_receiver_gone(FeedHub& hub, const FeedSender& tx) {
  // This count takes no lock, so a tick with clients present does not touch the mutex. Subscribers
  // join under that mutex, which makes the second count decisive: nobody can join through the hub
  // between it and the reset.
  if (tx.receiver_count() != 0) return false;
  std::lock_guard lock(hub.mutex);
  if (tx.receiver_count() != 0) return false;
  hub.sender.reset();
  return true;
}

// The arguments are taken by value because the task is detached and outlives the call that spawned
// it; references to the subscriber's locals would dangle.
asio::awaitable<void> traffic_feed(FeedHubPtr hub, FeedSender tx, tunnel::StatisticsPtr statistics) {
  LiveTask live(hub);
  std::unique_ptr<FeedTicker> ticker = make_ticker(*hub);
  for (;;) {
    auto tick = ticker->tick();
    co_await std::move(tick);
    // This is an assignment: the result must be in the flag before co_return runs the destructor
    // of `live`. The check comes before sampling, so a feed without clients ends without reading
    // the counters.
    if ((live.hub_emptied = last_receiver_gone(*hub, tx))) co_return;
    (void)tx.send(traffic_text(statistics->traffic_sample()));
  }
}

asio::awaitable<void> memory_feed(FeedHubPtr hub, FeedSender tx) {
  LiveTask live(hub);
  std::unique_ptr<FeedTicker> ticker = make_ticker(*hub);
  for (;;) {
    auto tick = ticker->tick();
    co_await std::move(tick);
    if ((live.hub_emptied = last_receiver_gone(*hub, tx))) co_return;
    auto sample = sample_process_memory();
    // Clients may leave while the sample is awaited. The result of the send is therefore ignored,
    // and the next tick notices that they are gone.
    const std::uint64_t inuse = co_await std::move(sample);
    (void)tx.send(memory_text(inuse));
  }
}

// FeedTexts: the texts of a feed, as lines of a body or as messages.
class FeedTexts final : public BodyStream {
 public:
  FeedTexts(FeedReceiver receiver, std::optional<std::string> first, bool lines)
      : receiver_(std::move(receiver)), first_(std::move(first)), lines_(lines) {}

  asio::awaitable<std::optional<std::string>> next() override {
    if (first_) {
      std::string text = std::move(*first_);
      // A moved-from optional still holds a value, so without this reset each later call would
      // return the first text again and the receiver would not be read.
      first_.reset();
      co_return finish(std::move(text));
    }
    for (;;) {
      auto recv = receiver_.recv();
      auto got = co_await std::move(recv);
      if (got) co_return finish(std::move(*got));
      // Only a closed broadcast ends the stream. Another error means that texts were lost, and the
      // loop goes on with the next one still available.
      if (got.error().kind == RecvErrorKind::Closed) co_return std::nullopt;
    }
  }

 private:
  std::string finish(std::string text) const {
    if (lines_) text.push_back('\n');
    return text;
  }

  FeedReceiver receiver_;
  std::optional<std::string> first_;
  bool lines_;
};

class LogLines final : public BodyStream {
 public:
  LogLines(common::log::LogReceiver receiver, LogLevel min_level, bool structured, bool lines = true)
      : receiver_(std::move(receiver)), min_level_(min_level), structured_(structured), lines_(lines) {}

  asio::awaitable<std::optional<std::string>> next() override {
    for (;;) {
      auto recv = receiver_.recv();
      auto got = co_await std::move(recv);
      if (!got) {
        if (got.error().kind == RecvErrorKind::Closed) co_return std::nullopt;
        continue;
      }
      // Relies on LogLevel being ordered by severity. A filtered event does not complete the call,
      // so next() may stay suspended through many events until one passes or the broadcast closes.
      if (got->level < min_level_) continue;
      std::string line = log_event_json(*got, structured_);
      if (lines_) line.push_back('\n');
      co_return line;
    }
  }

 private:
  common::log::LogReceiver receiver_;
  LogLevel min_level_;
  bool structured_;
  bool lines_;
};

// Both references must stay valid until the coroutine ends; the writers below keep the stream in
// their own frame while they await the race. It ends normally when the stream runs out or a send
// reports false.
asio::awaitable<void> send_texts(WebSocketChannel& channel, BodyStream& texts) {
  for (;;) {
    auto next = texts.next();
    std::optional<std::string> text = co_await std::move(next);
    if (!text) co_return;
    auto send = channel.send_text(std::move(*text));
    if (!co_await std::move(send)) co_return;
  }
}

// watch_client reads (and drops) what the client sends until it closes or
// goes away.
asio::awaitable<void> watch_client(WebSocketChannel& channel) {
  for (;;) {
    auto receive = channel.receive();
    std::optional<std::string> message = co_await std::move(receive);
    if (!message) co_return;
  }
}

// A WebSocket handshake on a request that is not upgradable yields false, so the handlers answer
// it with the line stream.
bool wants_websocket(const ApiRequest& request) { return request.upgradable && is_websocket_request(request); }

// Needs 0 <= v <= 99: 7 gives "07", while 100 would give ':' as its first character.
void append_two_digits(std::string& out, long v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

std::string_view structured_level_name(LogLevel level) {
  return level == LogLevel::Warning ? "warn" : common::log::log_level_name(level);
}

}  // namespace

std::unique_ptr<FeedTicker> interval_ticker(std::chrono::steady_clock::duration period) {
  return std::make_unique<IntervalTicker>(period);
}

// The static is built on first use, with concurrent first calls synchronized by the language. One
// hub suffices for the process because the sample does not depend on an ApiState.
const FeedHubPtr& memory_hub() {
  static const FeedHubPtr hub = std::make_shared<FeedHub>();
  return hub;
}

FeedReceiver subscribe_traffic_feed(ApiState& state, const asio::any_io_executor& ex) {
  const FeedHubPtr& hub = state.traffic_hub;
  std::optional<FeedSender> feed_tx;
  std::optional<FeedReceiver> receiver;
  {
    std::lock_guard lock(hub->mutex);
    if (hub->sender) return hub->sender->subscribe();
    auto [tx, rx] = common::broadcast::channel<std::string>(kFeedCapacity);
    // The hub keeps a copy of the sender for later subscribers while the task gets the other one.
    // The receiver made with the channel exists before the task starts, so its first tick does not
    // mistake the feed for an abandoned one.
    hub->sender = tx;
    hub->live_tasks.fetch_add(1, std::memory_order_acq_rel);
    feed_tx.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
  }
  const tunnel::StatisticsPtr& statistics = state.tunnel->statistics();
  (void)statistics->traffic_sample();
  common::spawn_logged(ex, traffic_feed(hub, std::move(*feed_tx), statistics), kFeedsTarget, "traffic feed task failed",
                       "traffic feed")
      .detach();
  return std::move(*receiver);
}

FeedReceiver subscribe_memory_feed(const asio::any_io_executor& ex) {
  const FeedHubPtr& hub = memory_hub();
  // The lock covers the whole start, so concurrent first clients cannot spawn two feeds. No
  // preparatory sample is taken, because a memory figure stands alone while the traffic deltas
  // need a starting point.
  std::lock_guard lock(hub->mutex);
  if (hub->sender) return hub->sender->subscribe();
  auto [tx, rx] = common::broadcast::channel<std::string>(kFeedCapacity);
  hub->sender = tx;
  hub->live_tasks.fetch_add(1, std::memory_order_acq_rel);
  common::spawn_logged(ex, memory_feed(hub, std::move(tx)), kFeedsTarget, "memory feed task failed", "memory feed")
      .detach();
  // A structured binding is not moved implicitly by return, so the move is spelled out.
  return std::move(rx);
}

std::string traffic_text(const tunnel::TrafficSample& sample) {
  // The fields are signed 64-bit numbers; the counters never get there.
  const auto i64 = [](std::uint64_t v) { return std::min<std::uint64_t>(v, INT64_MAX); };
  std::string out;
  // Room for the longest text: 39 fixed characters plus four numbers of at most 19 digits make
  // 115, so appending needs no further allocation.
  out.reserve(128);
  out.append("{\"up\":");
  append_json_uint(out, i64(sample.up_delta));
  out.append(",\"down\":");
  append_json_uint(out, i64(sample.down_delta));
  out.append(",\"upTotal\":");
  append_json_uint(out, i64(sample.up_total));
  out.append(",\"downTotal\":");
  append_json_uint(out, i64(sample.down_total));
  out.push_back('}');
  return out;
}

// The limit is a constant 0. An `inuse` of 0 gives exactly kFirstMemoryText, so the opening text
// and the samples have the same shape.
std::string memory_text(std::uint64_t inuse) {
  std::string out = "{\"inuse\":";
  append_json_uint(out, inuse);
  out.append(",\"oslimit\":0}");
  return out;
}

std::shared_ptr<BodyStream> feed_line_stream(FeedReceiver receiver, std::optional<std::string> first) {
  return std::make_shared<FeedTexts>(std::move(receiver), std::move(first), /*lines=*/true);
}

std::string log_event_json(const common::log::LogRecord& event, bool structured) {
  std::string out;
  if (!structured) {
    out.append("{\"payload\":");
    append_json_string(out, event.message);
    out.append(",\"type\":");
    append_json_string(out, common::log::log_level_name(event.level));
    out.push_back('}');
    return out;
  }
  // floor rounds towards the past, also before the epoch, and the remainder drops the date: 90061
  // s leaves 3661, printed as 01:01:01.
  const auto seconds =
      std::chrono::floor<std::chrono::seconds>(event.time.time_since_epoch()).count() % 86400;
  // The remainder of a negative number is negative in C++; -1 becomes 86399, which is 23:59:59.
  // This keeps the values within what append_two_digits accepts.
  const long of_day = static_cast<long>(seconds < 0 ? seconds + 86400 : seconds);
  out.append("{\"fields\":[],\"level\":");
  append_json_string(out, structured_level_name(event.level));
  out.append(",\"message\":");
  append_json_string(out, event.message);
  out.append(",\"time\":\"");
  append_two_digits(out, of_day / 3600);
  out.push_back(':');
  append_two_digits(out, of_day / 60 % 60);
  out.push_back(':');
  append_two_digits(out, of_day % 60);
  out.append("\"}");
  return out;
}

std::shared_ptr<BodyStream> log_line_stream(common::log::LogReceiver receiver, LogLevel min_level, bool structured) {
  return std::make_shared<LogLines>(std::move(receiver), min_level, structured);
}

asio::awaitable<void> traffic_ws_writer(WebSocketChannel& channel, FeedReceiver receiver) {
  FeedTexts texts(std::move(receiver), std::nullopt, /*lines=*/false);
  // While the feed or the log is quiet, send_texts sits waiting for a text and cannot notice a
  // departed client; the reading side of the race does.
  auto raced = common::race(send_texts(channel, texts), watch_client(channel));
  co_await std::move(raced);
}

asio::awaitable<void> log_ws_writer(WebSocketChannel& channel, common::log::LogReceiver receiver,
                                    LogLevel min_level, bool structured) {
  LogLines texts(std::move(receiver), min_level, structured, /*lines=*/false);
  auto raced = common::race(send_texts(channel, texts), watch_client(channel));
  co_await std::move(raced);
}

asio::awaitable<void> memory_ws_writer(WebSocketChannel& channel) {
  auto first = channel.send_text(std::string(kFirstMemoryText));
  // A client that is already gone returns here, before the subscription, and so starts no feed.
  if (!co_await std::move(first)) co_return;
  const auto ex = co_await asio::this_coro::executor;
  auto rest = traffic_ws_writer(channel, subscribe_memory_feed(ex));
  co_await std::move(rest);
}

asio::awaitable<ApiResponse> get_traffic(ApiState& state, ApiRequest& request, const PathParams&) {
  const auto ex = co_await asio::this_coro::executor;
  const bool upgrade = wants_websocket(request);
  // Subscribing before the response exists means that the receiver already counts as a client
  // while an upgrade is still under way.
  FeedReceiver receiver = subscribe_traffic_feed(state, ex);
  ApiResponse res;
  if (upgrade) {
    // The session is a copyable function: the receiver waits in a shared box.
    auto held = std::make_shared<FeedReceiver>(std::move(receiver));
    // The call moves the receiver out of the box and into the writer's frame. Copies of the
    // function share that box, so the session can be run only once.
    res.websocket = [held](WebSocketChannel& channel) { return traffic_ws_writer(channel, std::move(*held)); };
  } else {
    res.content_type = std::string(kJsonContentType);
    res.stream = feed_line_stream(std::move(receiver));
  }
  co_return res;
}

asio::awaitable<ApiResponse> get_memory(ApiState&, ApiRequest& request, const PathParams&) {
  ApiResponse res;
  if (wants_websocket(request)) {
    // Nothing is subscribed yet on this path; memory_ws_writer does that once its first text is
    // out. The body path below subscribes at once and passes the same text as the stream's first
    // line.
    res.websocket = [](WebSocketChannel& channel) { return memory_ws_writer(channel); };
    co_return res;
  }
  const auto ex = co_await asio::this_coro::executor;
  res.content_type = std::string(kJsonContentType);
  res.stream = feed_line_stream(subscribe_memory_feed(ex), std::string(kFirstMemoryText));
  co_return res;
}

}  // namespace vesk::api
