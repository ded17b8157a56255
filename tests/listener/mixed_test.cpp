#include "listener/mixed.hpp"

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/task.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/stream_pipe.hpp"

namespace vesk::listener {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Client = std::unique_ptr<test::PipeStream>;

// exchange sends `send` and reads what the handler answers until it closes.
asio::awaitable<std::string> exchange(test::PipeStream& s, std::string send) {
  auto write = test::write_all(s, {reinterpret_cast<const std::uint8_t*>(send.data()), send.size()});
  co_await std::move(write);
  auto read = test::read_to_end(s);
  const std::vector<std::uint8_t> got = co_await std::move(read);
  co_return std::string(got.begin(), got.end());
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

  // start runs the handler on one end of a pipe; the test is the client at
  // the other. `first_read` bounds what one read of the handler gets.
  Client start(MixedOptions options = {}, std::size_t first_read = 4096) {
    auto pair = test::make_pipe(test::PipeOptions{.max_read_chunk = first_read});
    InboundContext ctx{.stream = std::move(pair.b), .peer = peer_, .name = "mixed", .tunnel = tunnel::Tunnel::create(),
                       .inbound_port = 7890};
    server_ = common::spawn(io_.get_executor(), handle_mixed_connection(std::move(ctx), options));
    return std::move(pair.a);
  }

  const common::SocketAddr peer_{*common::parse_ip_host("192.0.2.9"), 40001};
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
    // Reads of one byte at a time cut the greeting right after the byte
    // the detection took.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{4096}}) {
      SCOPED_TRACE(std::string(row.name) + ", reads of " + std::to_string(chunk));
      Client client = start({}, chunk);
      const std::string got = run(exchange(*client, row.client));
      EXPECT_EQ(got.substr(0, row.reply_starts.size()), row.reply_starts);
      (void)run(server_.join());
    }
  }
}

TEST_F(MixedTest, SilentFailingAndClosedClientsGetNoReply) {
  {
    test::LogCapture logs("debug");
    Client client = start(MixedOptions{.detection_timeout = 200ms});
    const auto started = Clock::now();
    EXPECT_EQ(run(exchange(*client, "")), "");
    EXPECT_GE(Clock::now() - started, 200ms);
    EXPECT_EQ(mixed_events(logs), (std::vector<std::string>{"DEBUG vesk_listener::mixed: Protocol detection timed out for " +
                                                            peer_.to_string()}));
  }
  {
    test::LogCapture logs("debug");
    Client client = start();
    run(client->shutdown());
    EXPECT_EQ(run(exchange(*client, "")), "");
    (void)run(server_.join());
    EXPECT_TRUE(mixed_events(logs).empty());
  }
  {
    test::LogCapture logs("debug");
    Client client = start();
    client->reset();
    (void)run(server_.join());
    const auto events = mixed_events(logs);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].starts_with("DEBUG vesk_listener::mixed: Peek error: ")) << events[0];
  }
}

}  // namespace
}  // namespace vesk::listener
