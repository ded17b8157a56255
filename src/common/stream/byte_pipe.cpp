#include "common/stream/byte_pipe.hpp"

#include <algorithm>
#include <cassert>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/stream/byte_queue.hpp"

namespace vesk::common {
namespace asio = boost::asio;

namespace {

// A wake-up token with room for one pending notification, so a notify that
// lands between a waiter's check and its wait is not lost. Waiters re-check
// their condition after waking.
class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : chan_(std::move(ex), 1) {}

  void notify() { chan_.try_send(boost::system::error_code{}); }

  asio::awaitable<void> wait() {
    auto [ec] = co_await chan_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(asio::error::operation_aborted);
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> chan_;
};

}  // namespace

struct BytePipe::Impl {
  Impl(asio::any_io_executor ex, std::size_t cap) : capacity(cap), readable(ex), writable(ex) {}

  mutable std::mutex mu;
  ByteQueue queue;
  std::size_t capacity;
  bool write_closed = false;
  bool read_closed = false;
  std::optional<IoError> failure;
  Signal readable;
  Signal writable;
};

BytePipe::BytePipe(asio::any_io_executor ex, std::size_t capacity)
    : impl_(std::make_unique<Impl>(std::move(ex), capacity)) {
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
        impl_->writable.notify();
        co_return n;
      }
      if (impl_->failure) throw *impl_->failure;
      if (impl_->write_closed) co_return 0;
    }
    co_await impl_->readable.wait();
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
      const std::size_t room = impl_->capacity - std::min(impl_->capacity, impl_->queue.size());
      if (room != 0) {
        const std::size_t n = std::min(room, buf.size());
        impl_->queue.append({static_cast<const std::uint8_t*>(buf.data()), n});
        lock.unlock();
        impl_->readable.notify();
        co_return n;
      }
    }
    co_await impl_->writable.wait();
  }
}

void BytePipe::close_write() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->write_closed = true;
  }
  impl_->readable.notify();
  impl_->writable.notify();
}

void BytePipe::close_read() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->read_closed = true;
    impl_->queue.clear();
  }
  impl_->writable.notify();
}

void BytePipe::fail(IoError e) {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->failure) impl_->failure = std::move(e);
  }
  impl_->readable.notify();
  impl_->writable.notify();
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
