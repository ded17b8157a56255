#include "common/stream/tcp_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/stream/asio_error.hpp"

namespace vesk::common {
namespace asio = boost::asio;

namespace {
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
}  // namespace

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

asio::awaitable<std::size_t> TcpStream::read(asio::mutable_buffer buf) {
  if (buf.size() == 0 || read_eof_) co_return 0;
  auto [ec, n] = co_await socket_.async_read_some(buf, kNoThrow);
  if (ec == asio::error::eof) {
    // A FIN is final. Asio's edge-triggered reactor would not report it a
    // second time, so a later read has to answer from here.
    read_eof_ = true;
    co_return 0;
  }
  if (ec) throw_stream_error(ec);
  co_return n;
}

asio::awaitable<std::size_t> TcpStream::write(asio::const_buffer buf) {
  if (buf.size() == 0) co_return 0;
  auto [ec, n] = co_await socket_.async_write_some(buf, kNoThrow);
  if (ec) throw_stream_error(ec);
  co_return n;
}

asio::awaitable<std::size_t> TcpStream::write_vectored(std::span<const asio::const_buffer> bufs) {
  if (asio::buffer_size(bufs) == 0) co_return 0;
  auto [ec, n] = co_await socket_.async_write_some(bufs, kNoThrow);
  if (ec) throw_stream_error(ec);
  co_return n;
}

asio::awaitable<void> TcpStream::flush() { co_return; }

asio::awaitable<void> TcpStream::shutdown() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) throw_stream_error(ec);
  co_return;
}

}  // namespace vesk::common
