/*
 * Repeats partial reads or writes until the buffer is used up, advancing it by each count. A zero
 * count has to throw because it makes no progress, and an empty buffer returns without touching
 * the stream.
 */
#include "common/stream/stream_io.hpp"

#include "common/io_error.hpp"

namespace vesk::common {

boost::asio::awaitable<void> write_all(ProxyStream& stream, boost::asio::const_buffer buf) {
  while (buf.size() != 0) {
    const std::size_t n = co_await stream.write(buf);
    if (n == 0) throw IoError(IoErrorKind::WriteZero, "failed to write whole buffer");
    buf += n;
  }
}

boost::asio::awaitable<void> read_exact(ProxyStream& stream, boost::asio::mutable_buffer buf) {
  while (buf.size() != 0) {
    const std::size_t n = co_await stream.read(buf);
    if (n == 0) throw IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
    buf += n;
  }
}

}  // namespace vesk::common
