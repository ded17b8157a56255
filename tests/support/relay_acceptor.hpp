// RelayAcceptor: a test-only inbound that hands every TCP connection it
// accepts on 127.0.0.1 to handle_tcp_connection, through a tunnel whose only
// rule is MATCH,DIRECT. Each listening port stands for one fixed destination
// port on 127.0.0.1. Each connection runs on a strand of its own over the
// acceptor's worker threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/ip_addr_asio.hpp"
#include "common/stream/tcp_stream.hpp"
#include "rules/rule_parser.hpp"
#include "tunnel/tcp_connection.hpp"

namespace vesk::test {

// CountingStream counts what passes between the relay and the client socket.
class CountingStream final : public common::ProxyStream {
 public:
  CountingStream(common::BoxedStream inner, std::atomic<std::uint64_t>& read, std::atomic<std::uint64_t>& written)
      : inner_(std::move(inner)), read_(read), written_(written) {}
  boost::asio::awaitable<std::size_t> read(boost::asio::mutable_buffer buf) override {
    auto op = inner_->read(buf);
    const std::size_t n = co_await std::move(op);
    read_ += n;
    co_return n;
  }
  boost::asio::awaitable<std::size_t> write(boost::asio::const_buffer buf) override {
    auto op = inner_->write(buf);
    const std::size_t n = co_await std::move(op);
    written_ += n;
    co_return n;
  }
  boost::asio::awaitable<void> flush() override { return inner_->flush(); }
  boost::asio::awaitable<void> shutdown() override { return inner_->shutdown(); }

 private:
  common::BoxedStream inner_;
  std::atomic<std::uint64_t>& read_;
  std::atomic<std::uint64_t>& written_;
};

class RelayAcceptor {
 public:
  struct Options {
    // One listener per destination port.
    std::vector<std::uint16_t> target_ports;
    std::size_t threads = 1;
    // Count the client sockets' bytes (bytes_from_clients, bytes_to_clients).
    bool count_client_bytes = false;
    // Run first on every worker thread (to enter a network namespace).
    std::function<void()> thread_init;
  };

  // The listening sockets are opened on the calling thread (ports chosen by
  // the kernel), the connections' outbound sockets on the workers.
  explicit RelayAcceptor(Options options)
      : options_(std::move(options)), work_(io_.get_executor()), accept_strand_(boost::asio::make_strand(io_)) {
    tunnel_ = tunnel::Tunnel::create();
    tunnel::RuleList rules;
    rules.push_back(*rules::parse_rule("MATCH,DIRECT", rules::GeodataIndexes{}));
    tunnel_->update_routing(nullptr, std::move(rules), nullptr);
    for (const std::uint16_t target : options_.target_ports) {
      auto& a = acceptors_.emplace_back(io_, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), 0});
      boost::asio::co_spawn(accept_strand_, accept_loop(this, &a, target), boost::asio::detached);
    }
    for (std::size_t i = 0; i < options_.threads; ++i) {
      threads_.emplace_back([this] {
        if (options_.thread_init) options_.thread_init();
        io_.run();
      });
    }
  }
  ~RelayAcceptor() { stop(); }
  RelayAcceptor(const RelayAcceptor&) = delete;
  RelayAcceptor& operator=(const RelayAcceptor&) = delete;

  // port: where connections for the i-th target port are accepted.
  std::uint16_t port(std::size_t i = 0) const { return acceptors_.at(i).local_endpoint().port(); }
  const tunnel::TunnelPtr& tunnel() const { return tunnel_; }
  std::size_t live_connections() const { return live_.load(); }
  std::uint64_t bytes_from_clients() const { return from_clients_.load(); }
  std::uint64_t bytes_to_clients() const { return to_clients_.load(); }

  // wait_idle waits until no connection is being handled (closing every
  // registered one on each look, with `close`); false after `guard`.
  bool wait_idle(std::chrono::milliseconds guard = std::chrono::seconds(30), bool close = false) const {
    const auto until = std::chrono::steady_clock::now() + guard;
    while (live_.load() != 0) {
      if (close) tunnel_->statistics()->close_all_connections();
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // stop closes the listener and every connection, waits for the
  // connections to end, then stops the workers.
  void stop() {
    if (threads_.empty()) return;
    boost::asio::post(accept_strand_, [this] {
      for (auto& a : acceptors_) a.close();
    });
    wait_idle(std::chrono::seconds(30), /*close=*/true);
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  static boost::asio::awaitable<void> accept_loop(RelayAcceptor* self, boost::asio::ip::tcp::acceptor* acceptor,
                                                  std::uint16_t target) {
    for (;;) {
      const boost::asio::any_io_executor strand = boost::asio::make_strand(self->io_);
      boost::system::error_code ec;
      auto accept = acceptor->async_accept(strand, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      auto socket = co_await std::move(accept);
      if (ec == boost::asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (ec) continue;
      common::Metadata m;
      m.type = common::InboundType::Tunnel;
      boost::system::error_code peer_ec;
      const auto peer = socket.remote_endpoint(peer_ec);
      if (!peer_ec) {
        m.sourceIP = common::from_asio_address(peer.address());
        m.sourcePort = peer.port();
      }
      m.destinationIP = common::from_asio_address(boost::asio::ip::make_address("127.0.0.1"));
      m.destinationPort = target;
      common::BoxedStream client = std::make_unique<common::TcpStream>(std::move(socket));
      if (self->options_.count_client_bytes) {
        client = std::make_unique<CountingStream>(std::move(client), self->from_clients_, self->to_clients_);
      }
      ++self->live_;
      boost::asio::co_spawn(strand, tunnel::handle_tcp_connection(self->tunnel_, std::move(m), std::move(client), {}),
                            [self](std::exception_ptr) { --self->live_; });
    }
  }

  Options options_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::strand<boost::asio::io_context::executor_type> accept_strand_;
  std::deque<boost::asio::ip::tcp::acceptor> acceptors_;
  tunnel::TunnelPtr tunnel_;
  std::atomic<std::size_t> live_{0};
  std::atomic<std::uint64_t> from_clients_{0};
  std::atomic<std::uint64_t> to_clients_{0};
  std::vector<std::thread> threads_;
};

}  // namespace vesk::test
