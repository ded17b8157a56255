/*
 * Checks TcpStream over a real loopback connection. Before each test the fixture connects a fresh
 * pair, with client_ as the dialled end and server_ as the accepted one. The tests then look at
 * how a kernel error reaches the reader, which option the sockets carry, and whether a vectored
 * write delivers its buffers whole and in order.
 */
#include "common/stream/tcp_stream.hpp"

#include <cerrno>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/async_test.hpp"
#include "support/stream_pipe.hpp"

namespace vesk::common {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;

class TcpStreamTest : public test::AsyncTest {
 protected:
  void SetUp() override {
    using Pair = std::pair<std::unique_ptr<TcpStream>, std::unique_ptr<TcpStream>>;
    std::tie(client_, server_) = run([&]() -> asio::awaitable<Pair> {
      using namespace asio::experimental::awaitable_operators;
      tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      tcp::socket client(io_);
      // Connect and accept must be pending together. The acceptor is local to the coroutine and
      // closes when it ends, which leaves the connected pair untouched.
      auto server = co_await (client.async_connect(acceptor.local_endpoint(), asio::use_awaitable) &&
                              acceptor.async_accept(asio::use_awaitable));
      co_return Pair{std::make_unique<TcpStream>(std::move(client)),
                     std::make_unique<TcpStream>(std::move(server))};
    }());
  }
  std::unique_ptr<TcpStream> client_;
  std::unique_ptr<TcpStream> server_;
};

TEST_F(TcpStreamTest, ResetByPeerIsAnOsError) {
  // Linger 0 makes close send RST instead of FIN (an explicit close: Asio
  // drops the linger option when it closes from its destructor).
  server_->socket().set_option(tcp::socket::linger(true, 0));
  server_->socket().close();
  try {
    run(test::read_to_end(*client_));
    ADD_FAILURE() << "no error";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoErrorKind::ConnectionReset);
    // The raw errno must survive next to the portable kind, so callers can still see the exact
    // cause.
    EXPECT_EQ(e.os_code(), ECONNRESET);
  }
}

// The accepted and the dialled side alike run without Nagle's algorithm.
TEST_F(TcpStreamTest, BothSidesRunWithoutNagle) {
  for (TcpStream* s : {client_.get(), server_.get()}) {
    tcp::no_delay option;
    s->socket().get_option(option);
    EXPECT_TRUE(option.value());
  }
}

TEST_F(TcpStreamTest, VectoredWriteGathersEveryBuffer) {
  const std::string a = "GET / HTTP/1.1\r\n", b = "Host: x\r\n\r\n";
  // The empty buffer in the middle must add nothing and must not end the gathering early: 16 + 0 +
  // 11 gives the expected 27 bytes.
  const asio::const_buffer bufs[] = {asio::buffer(a), asio::const_buffer(), asio::buffer(b)};
  ASSERT_TRUE(client_->is_write_vectored());
  EXPECT_EQ(run(client_->write_vectored(bufs)), a.size() + b.size());
  // Shutting down the sending side gives the server an end of stream, without which read_to_end
  // would keep waiting.
  run(client_->shutdown());
  const auto got = run(test::read_to_end(*server_));
  EXPECT_EQ(std::string(got.begin(), got.end()), a + b);
}

}  // namespace
}  // namespace vesk::common
