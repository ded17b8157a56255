// H2Streams and GrpcStreams (the same HTTP/2 machinery, with messages handed
// over whole) on a multi-threaded runtime: each stream's reader and writer in
// tasks of their own (so on different threads), the connection drivers in
// theirs, and streams dropped while their server still sends, so that the
// clean-up runs beside live traffic. The servers run on one thread of their
// own. Run under ThreadSanitizer by the test script.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "common/stream/tcp_stream.hpp"
#include "support/h2_server.hpp"
#include "support/stream_pipe.hpp"
#include "transport/grpc_layer.hpp"
#include "transport/h2_layer.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr int kStreams = 8;
constexpr std::size_t kBytes = 1 << 20;

// Echo servers, one connection each, all on one thread.
class EchoServers {
 public:
  EchoServers() : guard_(io_.get_executor()), acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServers() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  static asio::awaitable<void> echo_one(test::H2TestServer& server) {
    try {
      auto request = co_await server.accept();
      co_await test::echo(*request.peer);
    } catch (const std::exception&) {
      // A dropped client stream resets ours.
    }
  }
  // serve runs until the client ends the connection.
  static asio::awaitable<void> serve(tcp::socket sock) {
    test::H2TestServer server;
    using namespace asio::experimental::awaitable_operators;
    auto both = server.serve(std::make_unique<common::TcpStream>(std::move(sock))) && echo_one(server);
    co_await std::move(both);
  }
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket sock = co_await acceptor_.async_accept(asio::use_awaitable);
      sock.set_option(tcp::no_delay(true));
      asio::co_spawn(io_, serve(std::move(sock)), asio::detached);
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// The echo returns the request body's bytes as they came, which for a gRPC
// call are the messages it sent: a valid response body.
asio::awaitable<common::BoxedStream> open(tcp::endpoint server, common::TransportLayerPtr layer) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  co_await sock.async_connect(server, asio::use_awaitable);
  sock.set_option(tcp::no_delay(true));
  auto connecting = layer->connect(std::make_unique<common::TcpStream>(std::move(sock)));
  auto stream = co_await std::move(connecting);
  if (!stream) throw std::runtime_error(stream.error().display());
  co_return std::move(*stream);
}

asio::awaitable<void> upload(std::shared_ptr<common::ProxyStream> s, std::vector<std::uint8_t> bytes) {
  co_await test::write_all(*s, bytes);
  co_await s->shutdown();
}

asio::awaitable<std::vector<std::uint8_t>> download(std::shared_ptr<common::ProxyStream> s) {
  auto reading = test::read_to_end(*s, 7000);
  co_return co_await std::move(reading);
}

// echo_across_threads: the stream's writer and reader in two tasks.
asio::awaitable<bool> echo_across_threads(tcp::endpoint server, common::TransportLayerPtr layer, std::uint32_t seed) {
  auto ex = co_await asio::this_coro::executor;
  auto opening = open(server, std::move(layer));
  std::shared_ptr<common::ProxyStream> s = co_await std::move(opening);
  const auto bytes = test::pattern_bytes(kBytes, seed);
  auto writer = common::spawn(ex, upload(s, bytes));
  auto reader = common::spawn(ex, download(s));
  auto wrote = co_await writer.join();
  auto got = co_await reader.join();
  if (!wrote) ADD_FAILURE() << "upload: " << wrote.error().message();
  if (!got) ADD_FAILURE() << "download: " << got.error().message();
  co_return wrote && got && *got == bytes;
}

// drop_midway writes bytes it never reads back (less than the windows on
// the way hold, so the echo cannot stall the write) and lets the stream go
// while the server still echoes.
asio::awaitable<void> drop_midway(tcp::endpoint server, common::TransportLayerPtr layer, std::uint32_t seed) {
  auto opening = open(server, std::move(layer));
  auto s = co_await std::move(opening);
  const auto bytes = test::pattern_bytes(16 * 1024, seed);
  co_await test::write_all(*s, bytes);
}

void duplex_and_drops(const common::TransportLayerPtr& layer) {
  EchoServers servers;
  auto rt = common::Runtime::build({.worker_threads = 4});
  ASSERT_TRUE(rt);
  std::vector<common::TaskHandle<bool>> echoes;
  std::vector<common::TaskHandle<void>> drops;
  for (int i = 0; i < kStreams; ++i) {
    echoes.push_back((*rt)->spawn(echo_across_threads(servers.endpoint(), layer, 100 + i)));
    drops.push_back((*rt)->spawn(drop_midway(servers.endpoint(), layer, 200 + i)));
  }
  for (auto& e : echoes) {
    auto ok = e.join_blocking();
    ASSERT_TRUE(ok);
    EXPECT_TRUE(*ok);
  }
  for (auto& d : drops) EXPECT_TRUE(d.join_blocking());
  (*rt)->shutdown();
}

TEST(H2StreamStress, DuplexAcrossThreadsAndDropsBesideTraffic) {
  duplex_and_drops(std::make_shared<const H2Layer>("/", std::vector<std::string>{"vesk.test"}));
}

TEST(GrpcStreamStress, DuplexAcrossThreadsAndDropsBesideTraffic) {
  duplex_and_drops(std::make_shared<const GrpcLayer>("GunService", "vesk.test"));
}

}  // namespace
}  // namespace vesk::transport
