// Feeds the HTTP/2 client (connection driver, request stream, response gate
// and H2Stream) arbitrary bytes as the server's side of the connection,
// delivered in chunk sizes the input chooses, and runs one request through
// them: upload, END_STREAM, then reads to the end. Every outcome must be a
// value or an IoError; the run must finish once the bytes run out.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/asio_frame_warning.hpp"
#include "common/async/task.hpp"
#include "common/io_error.hpp"
#include "transport/h2_connection.hpp"
#include "transport/h2_stream.hpp"

namespace {
namespace asio = boost::asio;
using namespace vesk;

void check(bool cond) {
  if (!cond) std::abort();
}

// The server: serves the input in chunks of `chunk` bytes (0 means all at
// once), then ends; takes whatever the client writes.
class ServerBytes final : public common::ProxyStream {
 public:
  ServerBytes(std::span<const std::uint8_t> data, std::size_t chunk) : data_(data), chunk_(chunk) {}
  asio::awaitable<std::size_t> read(asio::mutable_buffer buf) override {
    const std::size_t n = std::min({buf.size(), chunk_ == 0 ? buf.size() : chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, static_cast<std::uint8_t*>(buf.data()));
    pos_ += n;
    co_return n;
  }
  asio::awaitable<std::size_t> write(asio::const_buffer b) override { co_return b.size(); }
  asio::awaitable<void> flush() override { co_return; }
  asio::awaitable<void> shutdown() override { co_return; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

asio::awaitable<void> drive(std::span<const std::uint8_t> input) {
  if (input.empty()) co_return;
  const std::size_t chunk = input[0] % 32;
  auto hs = co_await transport::h2_handshake(std::make_unique<ServerBytes>(input.subspan(1), chunk));
  check(hs.has_value());
  const auto ex = co_await asio::this_coro::executor;
  auto driver = common::spawn(ex, transport::h2_connection_driver(hs->connection));
  auto opening = hs->sender.send_request({"POST", *transport::parse_request_uri("http://fuzz.test/"), {}});
  auto streams = co_await std::move(opening);
  if (!streams) co_return;
  transport::H2ResponseState gate(std::move(streams->response), "h2", 0);
  transport::H2Stream stream(std::move(streams->send), std::move(gate), std::move(driver), ex);
  std::uint8_t buf[256];
  try {
    const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    co_await stream.write(asio::buffer(hello));
    co_await stream.shutdown();
    while (co_await stream.read(asio::buffer(buf)) != 0) {
    }
  } catch (const common::IoError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context io;
  bool done = false;
  asio::co_spawn(io, drive({data, size}), [&](std::exception_ptr e) {
    check(!e);
    done = true;
  });
  io.restart();
  // Until the request and the stream's clean-up have both ended.
  io.run();
  check(done);
  return 0;
}
