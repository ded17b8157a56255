/*
 * Has the memory read done on another thread, so that the awaiting coroutine does not hold up its
 * own.
 */
#include "api/process_memory.hpp"

#include "common/async/blocking.hpp"
#include "platform/process_memory.hpp"

namespace vesk::api {

boost::asio::awaitable<std::uint64_t> sample_process_memory() {
  auto sample = common::spawn_blocking([] { return platform::resident_memory_bytes().value_or(0); });
  co_return co_await std::move(sample);
}

}  // namespace vesk::api
