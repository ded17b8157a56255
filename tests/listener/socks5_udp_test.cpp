#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "listener/socks5/udp_sessions.hpp"

namespace vesk::listener::socks5 {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string describe(const protocol::socks5::Socks5Addr& a) {
  if (const auto* sa = std::get_if<common::SocketAddr>(&a)) return sa->to_string();
  const auto& d = std::get<protocol::socks5::Socks5Domain>(a);
  return fmt::format("{}:{}", d.host, d.port);
}

TEST(Socks5UdpSessionKey, NamesAndAddresses) {
  struct Row {
    protocol::socks5::Socks5Addr destination;
    std::string want;
  };
  const Row rows[] = {
      {protocol::socks5::Socks5Domain{"Example.COM", 53}, "example.com:53"},
      {protocol::socks5::Socks5Domain{"10.0.0.1", 53}, "10.0.0.1:53"},
      {protocol::socks5::Socks5Domain{"[2001:db8::1]", 53}, "[2001:db8::1]:53"},
      {common::SocketAddr{*common::parse_ip_addr("10.0.0.1"), 53}, "10.0.0.1:53"},
      {protocol::socks5::Socks5Domain{"", 53}, "UDP request with neither IP nor domain"},
  };
  for (const Row& row : rows) {
    auto key = session_key(row.destination);
    EXPECT_EQ(key ? describe(*key) : key.error(), row.want);
  }
  // An IP-literal name and the address share one key.
  EXPECT_EQ(*session_key(protocol::socks5::Socks5Domain{"10.0.0.1", 53}),
            *session_key(common::SocketAddr{*common::parse_ip_addr("10.0.0.1"), 53}));
}

UdpSessionKey domain_key(std::string host, std::uint16_t port = 53) { return protocol::socks5::Socks5Domain{std::move(host), port}; }

// Adds a live session holding one payload, as the association creates them.
UdpSessionPtr add(UdpSessionTable& t, UdpSessionKey key, std::uint64_t now) {
  t.make_room();
  auto s = std::make_shared<UdpSession>(now);
  EXPECT_TRUE(s->sender->try_send(UdpPayload{1}));
  t.insert(std::move(key), s);
  return s;
}

TEST(Socks5UdpSessions, QueueHoldsSixtyFourThenDrops) {
  UdpSessionTable table;
  const Bytes payload{1, 2, 3};
  EXPECT_EQ(table.push_to_session(domain_key("a"), payload, 0), PushResult::Missing);
  auto s = add(table, domain_key("a"), 0);
  // The forwarder is stalled: the first payload plus 63 more fit.
  for (int i = 1; i < 64; ++i) ASSERT_EQ(table.push_to_session(domain_key("a"), payload, i), PushResult::Delivered);
  EXPECT_EQ(s->last_activity_ms.load(), 63u);
  EXPECT_EQ(table.push_to_session(domain_key("a"), payload, 100), PushResult::QueueFull);
  EXPECT_EQ(s->last_activity_ms.load(), 63u);
  // Draining one makes room again.
  ASSERT_TRUE(s->receiver.try_recv());
  EXPECT_EQ(table.push_to_session(domain_key("a"), payload, 101), PushResult::Delivered);
}

TEST(Socks5UdpSessions, EndedSessionsAreReplaced) {
  UdpSessionTable table;
  const Bytes payload{1};
  auto closed = add(table, domain_key("closed"), 0);
  closed->closed = true;
  EXPECT_EQ(table.push_to_session(domain_key("closed"), payload, 1), PushResult::Missing);
  EXPECT_FALSE(table.contains(domain_key("closed")));

  // A session whose task stopped taking payloads, before it set its flag.
  auto gone = add(table, domain_key("gone"), 0);
  gone->stop_receiving();
  EXPECT_EQ(table.push_to_session(domain_key("gone"), payload, 1), PushResult::Missing);
  EXPECT_FALSE(table.contains(domain_key("gone")));
}

TEST(Socks5UdpSessions, BoundEvictsClosedFirstThenOldest) {
  UdpSessionTable table;
  std::vector<UdpSessionPtr> sessions;
  // Activity times 1000..2023; session 500 is the oldest.
  for (std::uint16_t i = 0; i < kMaxSessions; ++i) sessions.push_back(add(table, domain_key("d", i), 1000 + i));
  sessions[500]->touch(1);
  ASSERT_EQ(table.size(), kMaxSessions);

  add(table, domain_key("new", 1), 5000);
  EXPECT_EQ(table.size(), kMaxSessions);
  EXPECT_FALSE(table.contains(domain_key("d", 500)));
  // The evicted session's task sees its queue end once drained.
  ASSERT_TRUE(sessions[500]->receiver.try_recv());
  const auto end = sessions[500]->receiver.try_recv();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), common::mpsc::TryRecvError::Disconnected);

  // A closed session goes before the oldest live one.
  sessions[900]->closed = true;
  add(table, domain_key("new", 2), 5001);
  EXPECT_FALSE(table.contains(domain_key("d", 900)));
  EXPECT_TRUE(table.contains(domain_key("d", 0)));
}

TEST(Socks5UdpSessions, SweepRemovesIdleAndClosed) {
  UdpSessionTable table;
  auto idle = add(table, domain_key("idle"), 0);
  auto busy = add(table, domain_key("busy"), 0);
  auto closed = add(table, domain_key("closed"), 50'000);
  closed->closed = true;
  busy->touch(30'000);

  EXPECT_EQ(table.sweep(kSessionIdleMs - 1), 1u);  // only the closed one
  EXPECT_TRUE(table.contains(domain_key("idle")));
  EXPECT_EQ(table.sweep(kSessionIdleMs), 1u);  // idle for exactly 60 s
  EXPECT_FALSE(table.contains(domain_key("idle")));
  EXPECT_TRUE(table.contains(domain_key("busy")));
  // An activity stamped after the sweep read its clock is not idle.
  busy->touch(200'000);
  EXPECT_EQ(table.sweep(100'000), 0u);
}

}  // namespace
}  // namespace vesk::listener::socks5
