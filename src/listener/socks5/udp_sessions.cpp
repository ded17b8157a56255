/*
 * Holds one association's sessions in a hash map from destination to session. A datagram's
 * destination becomes a key through session_key and its payload is pushed under that key; on
 * Missing the caller makes room and inserts a new session, since insert itself does not enforce
 * the cap. Each removal also resets the session's sender: the task shares ownership of the
 * session, so dropping the map entry alone would not end its queue.
 */
#include "listener/socks5/udp_sessions.hpp"

#include <algorithm>
#include <string_view>

#include "common/short_text.hpp"

namespace vesk::listener::socks5 {

std::expected<UdpSessionKey, std::string> session_key(const protocol::socks5::Socks5Addr& destination) {
  const auto* domain = std::get_if<protocol::socks5::Socks5Domain>(&destination);
  if (domain == nullptr) return destination;
  if (domain->host.empty()) return std::unexpected("UDP request with neither IP nor domain");
  // A literal sent as a name must share the key of its binary form: the name "[::1]" with port 53
  // becomes the socket address [::1]:53, so both reach one session.
  if (auto ip = common::parse_ip_host(domain->host)) return common::SocketAddr{*ip, domain->port};
  protocol::socks5::Socks5Domain key{{}, domain->port};
  common::push_ascii_lowercase(key.host, domain->host);
  return key;
}

// Hashes the host as it stands, so names must have passed through session_key; otherwise "A.com"
// and "a.com" would be two entries.
std::size_t UdpSessionTable::KeyHash::operator()(const UdpSessionKey& key) const noexcept {
  if (const auto* sa = std::get_if<common::SocketAddr>(&key)) return std::hash<common::SocketAddr>{}(*sa);
  const auto& d = std::get<protocol::socks5::Socks5Domain>(key);
  return std::hash<std::string_view>{}(d.host) ^ (std::size_t{d.port} * 0x9E3779B97F4A7C15ULL);
}

UdpSessionTable::Map::iterator UdpSessionTable::erase(Map::iterator it) {
  it->second->sender.reset();
  return map_.erase(it);
}

PushResult UdpSessionTable::push_to_session(const UdpSessionKey& key, std::span<const std::uint8_t> payload,
                                            std::uint64_t now_ms) {
  auto it = map_.find(key);
  if (it == map_.end()) return PushResult::Missing;
  UdpSession& session = *it->second;
  if (session.is_closed()) {
    erase(it);
    return PushResult::Missing;
  }
  // A slot is taken before the payload is copied: a stalled session costs no
  // copies.
  auto slot = session.sender->try_reserve();
  if (!slot) {
    // The activity time stays untouched here, so a stalled session that its task does not touch
    // still ages towards the sweep.
    if (slot.error() == common::mpsc::TrySendErrorKind::Full) return PushResult::QueueFull;
    // The queue can already be closed while the closed flag is not yet set, so this failure also
    // counts as a dead session.
    erase(it);
    return PushResult::Missing;
  }
  std::move(*slot).send(UdpPayload(payload.begin(), payload.end()));
  session.touch(now_ms);
  return PushResult::Delivered;
}

void UdpSessionTable::make_room() {
  if (map_.size() < kMaxSessions) return;
  std::erase_if(map_, [](const auto& entry) {
    if (!entry.second->is_closed()) return false;
    entry.second->sender.reset();
    return true;
  });
  // With 1024 live sessions the eviction below leaves 1023, which is room for one insert.
  if (map_.size() < kMaxSessions) return;
  auto oldest = std::min_element(map_.begin(), map_.end(), [](const auto& a, const auto& b) {
    return a.second->last_activity_ms.load(std::memory_order_relaxed) <
           b.second->last_activity_ms.load(std::memory_order_relaxed);
  });
  erase(oldest);
}

void UdpSessionTable::insert(UdpSessionKey key, UdpSessionPtr session) {
  // The session is passed as an lvalue, so it is still intact for replacing an existing entry
  // below.
  auto [it, inserted] = map_.try_emplace(std::move(key), session);
  if (!inserted) {
    it->second->sender.reset();
    it->second = std::move(session);
  }
}

std::size_t UdpSessionTable::sweep(std::uint64_t now_ms) {
  return std::erase_if(map_, [now_ms](const auto& entry) {
    const UdpSession& s = *entry.second;
    const std::uint64_t last = s.last_activity_ms.load(std::memory_order_relaxed);
    // A reply reader may have touched the session after `now_ms` was read.
    const bool idle = now_ms >= last && now_ms - last >= kSessionIdleMs;
    // With now_ms at 100000, a last activity of 40000 is removed and one of 40001 stays.
    if (!s.is_closed() && !idle) return false;
    entry.second->sender.reset();
    return true;
  });
}

void UdpSessionTable::clear() {
  for (auto& [key, session] : map_) session->sender.reset();
  map_.clear();
}

}  // namespace vesk::listener::socks5
