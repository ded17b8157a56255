// One sample of the own process's resident memory, taken off the worker
// threads; shared by the memory feed, the connections snapshot and the
// metrics.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

namespace vesk::api {

// sample_process_memory: the resident memory in bytes, read on the blocking
// pool; 0 when it cannot be read.
boost::asio::awaitable<std::uint64_t> sample_process_memory();

}  // namespace vesk::api
