#include "common/stream/tcp_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/stream/asio_error.hpp"

namespace vesk::common {
namespace asio = boost::asio;

namespace {
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// wait_ready waits until the socket may be ready for `what`. Asio re-arms
// the edge-triggered registration when the wait starts, so readiness that
// arrived since the failed attempt is not missed.
asio::awaitable<void> wait_ready(asio::ip::tcp::socket& socket, asio::socket_base::wait_type what) {
  auto wait = socket.async_wait(what, kNoThrow);
  auto [ec] = co_await std::move(wait);
  if (ec) throw_stream_error(ec);
}

template <typename ConstBuffers>
asio::awaitable<std::size_t> send_some(asio::ip::tcp::socket& socket, ConstBuffers bufs) {
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = socket.write_some(bufs, ec);
    if (!ec) co_return n;
    if (ec != asio::error::would_block) throw_stream_error(ec);
    auto wait = wait_ready(socket, asio::socket_base::wait_write);
    co_await std::move(wait);
  }
}
}  // namespace

// The socket is tried first and waited on only when it would block: an
// async operation that completes at once is still posted through the
// io_context, which wakes another worker for every chunk.
TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  if (!socket_.is_open()) return;
  socket_.non_blocking(true);
  boost::system::error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

asio::awaitable<std::size_t> TcpStream::read(asio::mutable_buffer buf) {
  if (buf.size() == 0 || read_eof_) co_return 0;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(buf, ec);
    if (!ec) co_return n;
    if (ec == asio::error::eof) {
      // A FIN is final; later reads answer from here without a syscall.
      read_eof_ = true;
      co_return 0;
    }
    if (ec != asio::error::would_block) throw_stream_error(ec);
    auto wait = wait_ready(socket_, asio::socket_base::wait_read);
    co_await std::move(wait);
  }
}

asio::awaitable<std::size_t> TcpStream::write(asio::const_buffer buf) {
  if (buf.size() == 0) co_return 0;
  auto send = send_some(socket_, buf);
  co_return co_await std::move(send);
}

asio::awaitable<std::size_t> TcpStream::write_vectored(std::span<const asio::const_buffer> bufs) {
  if (asio::buffer_size(bufs) == 0) co_return 0;
  auto send = send_some(socket_, bufs);
  co_return co_await std::move(send);
}

asio::awaitable<void> TcpStream::flush() { co_return; }

asio::awaitable<void> TcpStream::shutdown() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) throw_stream_error(ec);
  co_return;
}

}  // namespace vesk::common
