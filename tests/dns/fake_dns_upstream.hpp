// FakeDnsUpstream: an in-process DNS server on 127.0.0.1 UDP with scripted
// answers per name, a delay per answer and query counters, for driving the
// resolver through real exchanges on the test's io_context (on a strand of
// it, so a multi-threaded context may run it too).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/ip_addr.hpp"
#include "dns/message.hpp"

namespace vesk::test {

// FakeAnswer: the reply to one name. A and AAAA queries get the addresses of
// their family; none of it (with NoError) is a no-data answer carrying an SOA
// record whose TTL and minimum are `ttl`.
struct FakeAnswer {
  std::vector<common::IpAddr> addresses;
  dns::Rcode rcode = dns::Rcode::NoError;
  std::uint32_t ttl = 60;
  std::chrono::milliseconds delay{0};
  bool silent = false;  // never replies
};

class FakeDnsUpstream {
 public:
  // Unscripted names are refused.
  explicit FakeDnsUpstream(boost::asio::io_context& io, std::uint16_t port = 0)
      : state_(std::make_shared<State>(io, port)) {
    boost::asio::co_spawn(state_->sock.get_executor(), loop(state_), boost::asio::detached);
  }
  ~FakeDnsUpstream() {
    boost::system::error_code ec;
    state_->sock.close(ec);
  }
  FakeDnsUpstream(const FakeDnsUpstream&) = delete;
  FakeDnsUpstream& operator=(const FakeDnsUpstream&) = delete;

  // set scripts `name`; call it before queries arrive.
  void set(const std::string& name, FakeAnswer a) { state_->script[name] = std::move(a); }
  common::SocketAddr addr() const {
    return {common::IpAddr::v4(0x7f000001), state_->sock.local_endpoint().port()};
  }
  std::uint16_t port() const { return state_->sock.local_endpoint().port(); }
  // queries: every query received; queries(name, type): those for one name
  // and type.
  int queries() const { return state_->total.load(); }
  int queries(const std::string& name, dns::RecordType type) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->counts.find({name, type});
    return it == state_->counts.end() ? 0 : it->second;
  }

 private:
  using udp = boost::asio::ip::udp;
  struct State {
    State(boost::asio::io_context& io, std::uint16_t port)
        : sock(boost::asio::make_strand(io), udp::endpoint(boost::asio::ip::address_v4::loopback(), port)) {}
    udp::socket sock;
    std::map<std::string, FakeAnswer> script;
    mutable std::mutex mu;  // counts is read by the test's thread
    std::map<std::pair<std::string, dns::RecordType>, int> counts;
    std::atomic<int> total{0};
  };

  static dns::Message reply_to(const dns::Message& q, const FakeAnswer* a) {
    dns::Message m;
    m.header = q.header;
    m.header.qr = true;
    m.header.ra = true;
    m.questions = q.questions;
    if (a == nullptr) {
      m.set_rcode(dns::Rcode::Refused);
      return m;
    }
    m.set_rcode(a->rcode);
    const dns::Question& question = q.questions.at(0);
    for (const auto& ip : a->addresses) {
      const bool wanted = (question.qtype == dns::RecordType::A && ip.is_v4()) ||
                          (question.qtype == dns::RecordType::AAAA && ip.is_v6());
      if (wanted && a->rcode == dns::Rcode::NoError)
        m.answers.push_back(dns::address_record(question.name, a->ttl, ip));
    }
    if (m.answers.empty() && (a->rcode == dns::Rcode::NoError || a->rcode == dns::Rcode::NXDomain)) {
      // SOA data: mname, rname (both the root), then serial, refresh, retry,
      // expire and minimum.
      dns::Record soa{question.name, dns::RecordType::SOA, dns::RecordClass::IN, a->ttl, {0, 0}};
      for (std::uint32_t v : {1u, 3600u, 600u, 86400u, a->ttl})
        for (int shift = 24; shift >= 0; shift -= 8) soa.rdata.push_back(static_cast<std::uint8_t>(v >> shift));
      m.authorities.push_back(std::move(soa));
    }
    return m;
  }

  static boost::asio::awaitable<void> answer_later(std::shared_ptr<State> s, std::vector<std::uint8_t> bytes,
                                                   udp::endpoint to, std::chrono::milliseconds delay) {
    if (delay.count() > 0) {
      boost::asio::steady_timer t(s->sock.get_executor(), delay);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    boost::system::error_code ec;
    co_await s->sock.async_send_to(boost::asio::buffer(bytes), to, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }

  static boost::asio::awaitable<void> loop(std::shared_ptr<State> s) {
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      const std::size_t n = co_await s->sock.async_receive_from(
          boost::asio::buffer(buf), from, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      auto q = dns::decode_message(std::span(buf.data(), n));
      if (!q || q->questions.size() != 1) continue;
      const std::string name = q->questions[0].name.to_string();
      {
        std::lock_guard lock(s->mu);
        ++s->counts[{name, q->questions[0].qtype}];
      }
      ++s->total;
      auto it = s->script.find(name);
      const FakeAnswer* a = it == s->script.end() ? nullptr : &it->second;
      if (a && a->silent) continue;
      auto bytes = dns::encode_message(reply_to(*q, a));
      if (!bytes) continue;
      boost::asio::co_spawn(s->sock.get_executor(),
                            answer_later(s, std::move(*bytes), from, a ? a->delay : std::chrono::milliseconds(0)),
                            boost::asio::detached);
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace vesk::test
