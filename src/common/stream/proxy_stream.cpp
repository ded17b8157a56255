/*
 * Reduces a vectored write to one plain write, so counts run short: buffers of 0, 3 and 5 bytes
 * yield at most 3.
 */
#include "common/stream/proxy_stream.hpp"

namespace vesk::common {

boost::asio::const_buffer first_non_empty(std::span<const boost::asio::const_buffer> bufs) {
  for (const auto& b : bufs)
    if (b.size() != 0) return b;
  return {};
}

boost::asio::awaitable<std::size_t> ProxyStream::write_vectored(
    std::span<const boost::asio::const_buffer> bufs) {
  co_return co_await write(first_non_empty(bufs));
}

}  // namespace vesk::common
