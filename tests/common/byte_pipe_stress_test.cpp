// The pipe under a multi-threaded io_context: reader and writer on different
// threads, chunk sizes varying, reads cancelled at random points. Every byte
// arrives once and in order. Also run under TSan.
#include "common/stream/byte_pipe.hpp"

#include <atomic>
#include <random>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "support/stream_pipe.hpp"

namespace vesk::common {
namespace {
namespace asio = boost::asio;

constexpr std::size_t kBytes = 2 * 1024 * 1024;
constexpr int kThreads = 4;

asio::awaitable<void> writer(std::shared_ptr<BytePipe> pipe, const std::vector<std::uint8_t>& data) {
  std::mt19937 rng(1);
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::size_t want = std::min<std::size_t>(rng() % 5000 + 1, data.size() - pos);
    pos += co_await pipe->write(asio::buffer(data.data() + pos, want));
  }
  pipe->close_write();
}

struct Outcome {
  std::exception_ptr error;
  std::size_t n = 0;
  std::atomic<bool> finished = false;
};

// One read raced by a cancellation posted right behind it, which may land
// before, during or after the read. Returns the bytes read, or none when the
// read was cancelled.
asio::awaitable<std::optional<std::size_t>> raced_read(BytePipe& pipe, asio::mutable_buffer buf) {
  auto ex = co_await asio::this_coro::executor;
  auto cancel = std::make_shared<asio::cancellation_signal>();
  auto result = std::make_shared<Outcome>();
  asio::co_spawn(ex, pipe.read(buf),
                 asio::bind_cancellation_slot(cancel->slot(), [result](std::exception_ptr e, std::size_t n) {
                   result->error = e;
                   result->n = n;
                   result->finished = true;
                 }));
  asio::post(ex, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
  while (!result->finished) co_await asio::post(ex, asio::use_awaitable);
  if (!result->error) co_return result->n;
  try {
    std::rethrow_exception(result->error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  co_return std::nullopt;
}

// Reads to the end, every third read raced by a cancellation.
asio::awaitable<std::vector<std::uint8_t>> reader(std::shared_ptr<BytePipe> pipe) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(3000);
  std::mt19937 rng(2);
  for (int i = 0;; ++i) {
    const auto b = asio::buffer(buf.data(), rng() % buf.size() + 1);
    std::optional<std::size_t> n;
    if (i % 3 == 0) {
      n = co_await raced_read(*pipe, b);
      if (!n) continue;
    } else {
      n = co_await pipe->read(b);
    }
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

TEST(BytePipeStressTest, TransferWithCancelledReadsAcrossThreads) {
  asio::io_context io(kThreads);
  const auto data = test::pattern_bytes(kBytes, 42);
  auto pipe = std::make_shared<BytePipe>(4096);
  std::vector<std::uint8_t> got;
  std::exception_ptr failure;
  asio::co_spawn(asio::make_strand(io), writer(pipe, data), [&](std::exception_ptr e) {
    if (e) failure = e;
  });
  asio::co_spawn(asio::make_strand(io), reader(pipe),
                 [&](std::exception_ptr e, std::vector<std::uint8_t> v) {
                   if (e) failure = e;
                   got = std::move(v);
                 });
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  ASSERT_FALSE(failure);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

}  // namespace
}  // namespace vesk::common
