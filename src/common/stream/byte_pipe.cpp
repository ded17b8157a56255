/*
 * Moves bytes between two coroutines through one queue guarded by a mutex. Each side loops: it
 * checks the shared state under the lock, acts and wakes its peer if it can, and otherwise
 * suspends on its own Notify. The closing calls and fail change the state under the same lock,
 * then wake whoever must notice.
 */
#include "common/stream/byte_pipe.hpp"

#include <algorithm>
#include <cassert>
#include <mutex>
#include <optional>

#include "common/async/notify.hpp"
#include "common/stream/byte_queue.hpp"

namespace vesk::common {
namespace asio = boost::asio;

struct BytePipe::Impl {
  explicit Impl(std::size_t cap) : capacity(cap) {}

  mutable std::mutex mu;
  ByteQueue queue;
  std::size_t capacity;
  bool write_closed = false;
  bool read_closed = false;
  std::optional<IoError> failure;
  // One stored permit each, so a wake-up that lands between a side's check
  // and its wait is not lost; waiters re-check their condition on waking.
  Notify readable;
  Notify writable;
};

BytePipe::BytePipe(std::size_t capacity) : impl_(std::make_unique<Impl>(capacity)) {
  assert(capacity > 0);
}

BytePipe::~BytePipe() = default;

asio::awaitable<std::size_t> BytePipe::read(asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return 0;
  for (;;) {
    {
      std::unique_lock lock(impl_->mu);
      if (!impl_->queue.empty()) {
        const std::size_t n =
            impl_->queue.take_into({static_cast<std::uint8_t*>(buf.data()), buf.size()});
        lock.unlock();
        impl_->writable.notify_one();
        co_return n;
      }
      // Reached only with an empty queue, so buffered bytes come out before a failure, and a
      // failure takes precedence over end of stream.
      if (impl_->failure) throw *impl_->failure;
      if (impl_->write_closed) co_return 0;
    }
    // The lock must be gone by here: the coroutine may resume on another thread, and a std::mutex
    // has to be released by the thread that locked it.
    co_await impl_->readable.notified();
  }
}

asio::awaitable<std::size_t> BytePipe::write(asio::const_buffer buf) {
  if (buf.size() == 0) co_return 0;
  for (;;) {
    {
      std::unique_lock lock(impl_->mu);
      if (impl_->failure) throw *impl_->failure;
      if (impl_->read_closed || impl_->write_closed)
        throw IoError(IoErrorKind::BrokenPipe);
      // The min keeps the unsigned subtraction from wrapping. With capacity 8 and 5 bytes queued,
      // a 10-byte write takes 3 and returns 3; the caller offers the other 7 again.
      const std::size_t room = impl_->capacity - std::min(impl_->capacity, impl_->queue.size());
      if (room != 0) {
        const std::size_t n = std::min(room, buf.size());
        impl_->queue.append({static_cast<const std::uint8_t*>(buf.data()), n});
        lock.unlock();
        impl_->readable.notify_one();
        co_return n;
      }
    }
    co_await impl_->writable.notified();
  }
}

void BytePipe::close_write() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->write_closed = true;
  }
  impl_->readable.notify_one();
  // A write waiting for room must wake too, as write_closed makes it throw BrokenPipe.
  impl_->writable.notify_one();
}

void BytePipe::close_read() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->read_closed = true;
    impl_->queue.clear();
  }
  impl_->writable.notify_one();
}

void BytePipe::fail(IoError e) {
  {
    std::lock_guard lock(impl_->mu);
    // The first failure is kept; later ones are dropped.
    if (!impl_->failure) impl_->failure = std::move(e);
  }
  impl_->readable.notify_one();
  impl_->writable.notify_one();
}

std::size_t BytePipe::buffered() const {
  std::lock_guard lock(impl_->mu);
  return impl_->queue.size();
}

bool BytePipe::is_write_closed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->write_closed;
}

}  // namespace vesk::common
