// The stream contract, run against every stream this module provides.
#include "support/stream_contract.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/stream/prefixed_stream.hpp"
#include "common/stream/tcp_stream.hpp"

namespace vesk::test {
namespace {
namespace asio = boost::asio;

// Like the other factories here, it returns two connected ends and a third value that stays empty
// unless bytes come ahead of what the peer writes.
struct PipeFactory {
  static asio::awaitable<StreamUnderTest> make(asio::any_io_executor ex) {
    // Small buffers and odd chunk sizes on both directions.
    PipeOptions opts{.capacity = 1000, .max_read_chunk = 333, .max_write_chunk = 777, .fault = {}};
    auto p = make_pipe(ex, opts, opts);
    co_return StreamUnderTest{std::move(p.a), std::move(p.b), {}};
  }
};

// With room for a single byte, each further byte has to wait for a read. Code that takes one read
// or write call to move a whole buffer fails here.
struct OneBytePipeFactory {
  static asio::awaitable<StreamUnderTest> make(asio::any_io_executor ex) {
    PipeOptions opts{.capacity = 1, .max_read_chunk = 1, .max_write_chunk = 1, .fault = {}};
    auto p = make_pipe(ex, opts, opts);
    co_return StreamUnderTest{std::move(p.a), std::move(p.b), {}};
  }
};

struct TcpFactory {
  static asio::awaitable<StreamUnderTest> make(asio::any_io_executor ex) {
    using asio::ip::tcp;
    using namespace asio::experimental::awaitable_operators;
    // Port 0 lets the kernel pick a free port, which the client then takes from local_endpoint().
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(ex);
    // The connect and the accept run side by side and && waits for both. The connect yields no
    // value, so the result is just the accepted socket.
    auto server = co_await (client.async_connect(acceptor.local_endpoint(), asio::use_awaitable) &&
                              acceptor.async_accept(asio::use_awaitable));
    co_return StreamUnderTest{std::make_unique<common::TcpStream>(std::move(client)),
                              std::make_unique<common::TcpStream>(std::move(server)),
                              {}};
  }
};

struct PrefixedFactory {
  static asio::awaitable<StreamUnderTest> make(asio::any_io_executor ex) {
    auto p = make_pipe(ex);
    // The same 100 bytes go into the stream and into the third value, which tells the contract
    // what to expect ahead of the pipe's own data.
    auto prefix = pattern_bytes(100, 3);
    co_return StreamUnderTest{std::make_unique<common::PrefixedStream>(prefix, std::move(p.a)),
                              std::move(p.b), prefix};
  }
};

}  // namespace

// Each stream gets its own instantiation name, so a failing contract test shows which stream broke
// it.
INSTANTIATE_TYPED_TEST_SUITE_P(Pipe, StreamContract, ::testing::Types<PipeFactory>);
INSTANTIATE_TYPED_TEST_SUITE_P(OneBytePipe, StreamContract, ::testing::Types<OneBytePipeFactory>);
INSTANTIATE_TYPED_TEST_SUITE_P(Tcp, StreamContract, ::testing::Types<TcpFactory>);
INSTANTIATE_TYPED_TEST_SUITE_P(Prefixed, StreamContract, ::testing::Types<PrefixedFactory>);

}  // namespace vesk::test
