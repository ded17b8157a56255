// PrefixedStream: hands out bytes that were read ahead (during a handshake)
// before reading from the stream beneath it.
#pragma once

#include <cstdint>
#include <span>

#include "common/stream/byte_queue.hpp"
#include "common/stream/proxy_stream.hpp"

namespace vesk::common {

class PrefixedStream final : public ProxyStream {
 public:
  // Takes ownership of `inner`; `prefix` is copied.
  PrefixedStream(std::span<const std::uint8_t> prefix, BoxedStream inner);
  PrefixedStream(ByteQueue prefix, BoxedStream inner);

  // with_prefix hands back `inner` so that its reads start with `prefix`,
  // without stacking layers: an empty prefix adds none, and a PrefixedStream
  // as `inner` is replaced by one layer holding `prefix` followed by what it
  // still held (nothing once it is spent, so its inner stream comes back
  // bare). Inbound handshakes that read ahead hand the connection on with it.
  static BoxedStream with_prefix(std::span<const std::uint8_t> prefix, BoxedStream inner);

  // read serves the prefix first (as much as fits, without touching the inner
  // stream); once the prefix is empty every read goes to the inner stream.
  boost::asio::awaitable<std::size_t> read(boost::asio::mutable_buffer buf) override;
  // write, flush and shutdown forward to the inner stream; the vectored write
  // is the default one (first non-empty buffer through write).
  boost::asio::awaitable<std::size_t> write(boost::asio::const_buffer buf) override;
  boost::asio::awaitable<void> flush() override;
  boost::asio::awaitable<void> shutdown() override;

  ProxyStream& inner() noexcept { return *inner_; }
  std::size_t prefix_size() const noexcept { return prefix_.size(); }

 private:
  ByteQueue prefix_;
  BoxedStream inner_;
};

}  // namespace vesk::common
