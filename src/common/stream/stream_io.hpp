// Whole-buffer reads and writes over a ProxyStream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "common/stream/proxy_stream.hpp"

namespace vesk::common {

// write_all writes every byte of `buf`; a write that accepts nothing throws
// IoError WriteZero. Stream errors propagate as thrown IoError.
boost::asio::awaitable<void> write_all(ProxyStream& stream, boost::asio::const_buffer buf);

// read_exact fills all of `buf`; an end of stream first throws IoError
// UnexpectedEof ("failed to fill whole buffer"), and the bytes read so far
// stay in `buf`.
boost::asio::awaitable<void> read_exact(ProxyStream& stream, boost::asio::mutable_buffer buf);

}  // namespace vesk::common
