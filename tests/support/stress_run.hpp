// StressRun: the frame of the record streams' stress tests. Coroutines run
// on strands of their own over one io_context served by several threads, so
// a stream's reader and writer run on different threads at once; the first
// failure is kept and rethrown once every coroutine has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "common/stream/proxy_stream.hpp"
#include "support/stream_pipe.hpp"

namespace vesk::test {

class StressRun {
 public:
  explicit StressRun(int threads) : io_(threads), threads_(threads) {}

  boost::asio::io_context& io() { return io_; }

  // spawn starts `task` (a callable returning awaitable<void>, kept alive
  // while it runs) on a strand of its own.
  template <class F>
  void spawn(F task) {
    boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(task), [this](std::exception_ptr e) { note(e); });
  }

  // spawn_client runs a client's two directions: `upload` written in random
  // pieces, and everything read into `got`. The client shuts down once both
  // are done, so that every request the server makes meanwhile is answered.
  void spawn_client(common::ProxyStream& client, const std::vector<std::uint8_t>& upload,
                    std::vector<std::uint8_t>& got) {
    spawn([this, &client, &upload]() -> boost::asio::awaitable<void> {
      std::mt19937 rng(7);
      for (std::size_t pos = 0; pos < upload.size();) {
        const std::size_t n = std::min<std::size_t>(rng() % 40000 + 1, upload.size() - pos);
        pos += co_await client.write(boost::asio::buffer(upload.data() + pos, n));
      }
      if (client_done_.fetch_add(1) == 1) co_await client.shutdown();
    });
    spawn([this, &client, &got]() -> boost::asio::awaitable<void> {
      got = co_await read_to_end(client, 7000);
      if (client_done_.fetch_add(1) == 1) co_await client.shutdown();
    });
  }

  // run serves the io_context on the threads until every coroutine ended,
  // then rethrows the first failure.
  void run() {
    std::vector<std::thread> threads;
    for (int i = 0; i < threads_; ++i) threads.emplace_back([this] { io_.run(); });
    for (auto& t : threads) t.join();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void note(std::exception_ptr e) {
    std::lock_guard lock(mu_);
    if (e && !failure_) failure_ = e;
  }

  boost::asio::io_context io_;
  int threads_;
  std::mutex mu_;
  std::exception_ptr failure_;
  std::atomic<int> client_done_{0};
};

}  // namespace vesk::test
