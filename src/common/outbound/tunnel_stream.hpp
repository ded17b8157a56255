// TunnelStream: the stream a TCP dial yields (and the TUN stack's flows): a
// ProxyStream that may also hold bytes outside its read path. A boxed
// TunnelStream converts to BoxedStream as is; ForwardingTunnelStream turns a
// BoxedStream into a TunnelStream where a dial must return one.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/stream/proxy_stream.hpp"

namespace vesk::common {

class TunnelStream : public ProxyStream {
 public:
  // held_bytes returns a copy of bytes the stream holds outside its read
  // path. Empty for every stream but the Hysteria2 TCP stream.
  virtual std::vector<std::uint8_t> held_bytes() const { return {}; }
};

using BoxedTunnelStream = std::unique_ptr<TunnelStream>;

// Every operation goes to the stream it owns, vectored writes included.
class ForwardingTunnelStream final : public TunnelStream {
 public:
  explicit ForwardingTunnelStream(BoxedStream inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<std::size_t> read(boost::asio::mutable_buffer buf) override {
    return inner_->read(buf);
  }
  boost::asio::awaitable<std::size_t> write(boost::asio::const_buffer buf) override {
    return inner_->write(buf);
  }
  boost::asio::awaitable<void> flush() override { return inner_->flush(); }
  boost::asio::awaitable<void> shutdown() override { return inner_->shutdown(); }
  boost::asio::awaitable<std::size_t> write_vectored(
      std::span<const boost::asio::const_buffer> bufs) override {
    return inner_->write_vectored(bufs);
  }
  bool is_write_vectored() const override { return inner_->is_write_vectored(); }

  ProxyStream& inner() noexcept { return *inner_; }
  // into_inner gives the owned stream back (for downcasting what lies below).
  BoxedStream into_inner() && { return std::move(inner_); }

 private:
  BoxedStream inner_;
};

// into_tunnel_stream hands `stream` on as a TunnelStream: the object itself
// when it is one already (a TCP stream), else inside a ForwardingTunnelStream.
inline BoxedTunnelStream into_tunnel_stream(BoxedStream stream) {
  if (auto* t = dynamic_cast<TunnelStream*>(stream.get())) {
    stream.release();
    return BoxedTunnelStream(t);
  }
  return std::make_unique<ForwardingTunnelStream>(std::move(stream));
}

}  // namespace vesk::common
