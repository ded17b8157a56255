#include "listener/mixed.hpp"

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/async/task.hpp"
#include "common/ip_addr_asio.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "tcp_pair.hpp"

namespace vesk::listener {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

asio::awaitable<std::string> exchange(tcp::socket& s, std::string send) {
  if (!send.empty()) co_await asio::async_write(s, asio::buffer(send), asio::use_awaitable);
  std::string out;
  std::array<char, 512> buf{};
  boost::system::error_code ec;
  while (!ec) {
    const std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    out.append(buf.data(), n);
  }
  co_return out;
}

std::vector<std::string> mixed_events(const test::LogCapture& logs) {
  std::vector<std::string> out;
  for (std::string& e : logs.events())
    if (e.find("vesk_listener::mixed") != std::string::npos) out.push_back(std::move(e));
  return out;
}

class MixedTest : public test::AsyncTest {
 protected:
  ~MixedTest() override {
    server_.abort();
    io_.restart();
    io_.run_for(2s);
  }

  tcp::socket start(MixedOptions options = {}) {
    auto pair = test::tcp_pair(io_);
    peer_ = common::from_asio_endpoint(pair.client.local_endpoint());
    InboundContext ctx{std::move(pair.server), peer_, "mixed", tunnel::Tunnel::create(), nullptr, nullptr, 7890, {}};
    server_ = common::spawn(io_.get_executor(), handle_mixed_connection(std::move(ctx), options));
    return std::move(pair.client);
  }

  common::SocketAddr peer_;
  common::TaskHandle<void> server_;
};

TEST_F(MixedTest, FirstByteChoosesTheHandlerAndStaysUnread) {
  struct Row {
    const char* name;
    std::string client;
    std::string reply_starts;  // what the chosen handler answers first
  };
  const Row rows[] = {
      // A greeting offering no method: the SOCKS5 handler read 05 00 itself.
      {"0x05 to SOCKS5", std::string("\x05\x00", 2), std::string("\x05\xFF", 2)},
      {"a request line to HTTP", "BAD LINE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"TLS to HTTP", std::string("\x16\x03\x01\x00\x05hello\r\n\r\n", 14), "HTTP/1.1 400 Bad Request"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tcp::socket client = start();
    const std::string got = run(exchange(client, row.client));
    EXPECT_EQ(got.substr(0, row.reply_starts.size()), row.reply_starts);
    (void)run(server_.join());
  }
}

TEST_F(MixedTest, SilentClientsAreClosedWithoutAReply) {
  {
    test::LogCapture logs("debug");
    tcp::socket client = start(MixedOptions{.detection_timeout = 200ms});
    const auto started = Clock::now();
    EXPECT_EQ(run(exchange(client, "")), "");
    EXPECT_GE(Clock::now() - started, 200ms);
    EXPECT_EQ(mixed_events(logs), (std::vector<std::string>{"DEBUG vesk_listener::mixed: Protocol detection timed out for " +
                                                            peer_.to_string()}));
  }
  {
    test::LogCapture logs("debug");
    tcp::socket client = start();
    client.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(run(exchange(client, "")), "");
    (void)run(server_.join());
    EXPECT_TRUE(mixed_events(logs).empty());
  }
}

}  // namespace
}  // namespace vesk::listener
