// ProxyStream: the byte-stream interface handed between the dialer, the
// transport layers, the outbound adapters and the tunnel, and BoxedStream, its
// owned box. Every connection that leaves through a proxy is a chain of these.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

namespace vesk::common {

// The contract every implementation keeps:
// - One read and one write may be in flight at the same time (full duplex);
//   two reads (or two writes) at once are a caller error.
// - All progress lives in the object: an operation that is cancelled before
//   it completes loses no bytes. A read either returns the bytes it took or
//   takes none; a write either reports what it accepted or accepted nothing.
// - I/O failures are thrown as IoError (common/io_error.hpp). Cancellation is
//   not an I/O failure: it surfaces as boost::system::system_error with
//   boost::asio::error::operation_aborted, so the coroutine unwinds to its
//   spawner past any `catch (const IoError&)`.
// - Objects may be moved between worker threads between operations.
// - Concrete types are recognised by dynamic_cast.
class ProxyStream {
 public:
  virtual ~ProxyStream() = default;

  // read copies at least one byte into `buf` and returns the count, or
  // returns 0 at end of stream. A read into an empty buffer returns 0 at once
  // without meaning end of stream.
  virtual boost::asio::awaitable<std::size_t> read(boost::asio::mutable_buffer buf) = 0;

  // write accepts a prefix of `buf` and returns its length. A non-empty write
  // that returns 0 means the stream can take no more (callers treat it as an
  // error: kind WriteZero).
  virtual boost::asio::awaitable<std::size_t> write(boost::asio::const_buffer buf) = 0;

  // flush pushes out whatever the stream buffers internally.
  virtual boost::asio::awaitable<void> flush() = 0;

  // shutdown flushes and closes the write direction; reads keep working.
  virtual boost::asio::awaitable<void> shutdown() = 0;

  // write_vectored writes from a list of buffers and returns the count
  // accepted. The default writes only the first non-empty buffer through
  // write() (an empty write when every buffer is empty).
  virtual boost::asio::awaitable<std::size_t> write_vectored(
      std::span<const boost::asio::const_buffer> bufs);

  // is_write_vectored tells whether write_vectored may take bytes from more
  // than one buffer per call. Default false.
  virtual bool is_write_vectored() const { return false; }
};

using BoxedStream = std::unique_ptr<ProxyStream>;

// first_non_empty returns the first buffer of `bufs` that holds bytes, or an
// empty buffer; the default vectored write uses it.
boost::asio::const_buffer first_non_empty(std::span<const boost::asio::const_buffer> bufs);

}  // namespace vesk::common
