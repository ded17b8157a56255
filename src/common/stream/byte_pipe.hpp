// BytePipe: a bounded in-memory byte channel from one writer task to one
// reader task, with back-pressure, end of stream and failure. The tasked
// duplex and the test pipe are built on it.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "common/io_error.hpp"

namespace vesk::common {

// Thread-safe: the reader and the writer may run on different threads; at
// most one read and one write are in flight at a time. Shared by both sides
// (std::shared_ptr). Cancelling a read or a write loses no bytes.
class BytePipe {
 public:
  // `capacity` (> 0) bounds the bytes buffered.
  explicit BytePipe(std::size_t capacity);
  ~BytePipe();
  BytePipe(const BytePipe&) = delete;
  BytePipe& operator=(const BytePipe&) = delete;

  // read waits for bytes and takes up to buf.size() of them. After
  // close_write it returns the buffered bytes and then 0; after fail it
  // returns the buffered bytes and then throws the failure.
  boost::asio::awaitable<std::size_t> read(boost::asio::mutable_buffer buf);

  // write waits for room and accepts as much of `buf` as fits. Throws IoError
  // BrokenPipe after close_read or close_write, the failure after fail.
  boost::asio::awaitable<std::size_t> write(boost::asio::const_buffer buf);

  // close_write ends the stream after the bytes already buffered.
  void close_write();
  // close_read says the reader is gone: buffered bytes are dropped and the
  // writer fails from now on.
  void close_read();
  // fail makes the reader see `e` after the buffered bytes, and the writer at once.
  void fail(IoError e);

  std::size_t buffered() const;
  bool is_write_closed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::common
