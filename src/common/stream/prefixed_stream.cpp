/*
 * Replays queued bytes ahead of another stream's own. Only reads consult the queue, and a read
 * that finds bytes there returns those alone, so it can come back short even when the inner stream
 * has more ready.
 */
#include "common/stream/prefixed_stream.hpp"

namespace vesk::common {

PrefixedStream::PrefixedStream(std::span<const std::uint8_t> prefix, BoxedStream inner)
    : prefix_(prefix), inner_(std::move(inner)) {}

PrefixedStream::PrefixedStream(ByteQueue prefix, BoxedStream inner)
    : prefix_(std::move(prefix)), inner_(std::move(inner)) {}

BoxedStream PrefixedStream::with_prefix(std::span<const std::uint8_t> prefix, BoxedStream inner) {
  ByteQueue bytes(prefix);
  if (auto* layer = dynamic_cast<PrefixedStream*>(inner.get())) {
    // The new prefix goes in front of what the layer still held: "AB" around a layer holding "CD"
    // reads as "ABCD".
    bytes.append(layer->prefix_.front());
    BoxedStream beneath = std::move(layer->inner_);
    // This assignment destroys the old layer, so its bytes and its inner stream are taken out
    // first.
    inner = std::move(beneath);
  }
  if (bytes.empty()) return inner;
  return std::make_unique<PrefixedStream>(std::move(bytes), std::move(inner));
}

boost::asio::awaitable<std::size_t> PrefixedStream::read(boost::asio::mutable_buffer buf) {
  if (!prefix_.empty())
    co_return prefix_.take_into({static_cast<std::uint8_t*>(buf.data()), buf.size()});
  co_return co_await inner_->read(buf);
}

boost::asio::awaitable<std::size_t> PrefixedStream::write(boost::asio::const_buffer buf) {
  co_return co_await inner_->write(buf);
}

boost::asio::awaitable<void> PrefixedStream::flush() { co_await inner_->flush(); }

boost::asio::awaitable<void> PrefixedStream::shutdown() { co_await inner_->shutdown(); }

}  // namespace vesk::common
