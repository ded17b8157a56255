// Hand-built DNS query packets and small resolver set-ups for the server
// tests: the bytes are written out here, not produced by the codec under
// test.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip_addr.hpp"
#include "dns/fake_ip_memory_store.hpp"
#include "dns/resolver.hpp"

namespace vesk::dns::dnsq {

using Bytes = std::vector<std::uint8_t>;

// qname: the wire form of a dotted name (no escapes), root label included.
inline Bytes qname(std::string_view name) {
  Bytes out;
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    out.push_back(static_cast<std::uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
               name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// The 11-byte OPT record a client sends: payload size, version, DO.
inline Bytes opt_record(std::uint16_t payload = 1232, std::uint8_t version = 0, bool dnssec_ok = false) {
  return {0, 0, 41, static_cast<std::uint8_t>(payload >> 8), static_cast<std::uint8_t>(payload), 0, version,
          static_cast<std::uint8_t>(dnssec_ok ? 0x80 : 0), 0, 0, 0};
}

struct QueryFields {
  std::uint16_t id = 0x1234;
  std::uint16_t flags = 0x0100;  // RD
  std::string name = "example.com";
  std::uint16_t qtype = 1;
  std::uint16_t qclass = 1;
  bool with_opt = false;
  std::uint16_t opt_payload = 1232;
  std::uint8_t opt_version = 0;
  bool opt_do = false;
};

inline Bytes query(const QueryFields& s) {
  Bytes b;
  put16(b, s.id);
  put16(b, s.flags);
  put16(b, 1);
  put16(b, 0);
  put16(b, 0);
  put16(b, s.with_opt ? 1 : 0);
  const Bytes n = qname(s.name);
  b.insert(b.end(), n.begin(), n.end());
  put16(b, s.qtype);
  put16(b, s.qclass);
  if (s.with_opt) {
    const Bytes o = opt_record(s.opt_payload, s.opt_version, s.opt_do);
    b.insert(b.end(), o.begin(), o.end());
  }
  return b;
}

// HeldClock: a cache clock that moves only when the test moves it.
struct HeldClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  DnsCache::NowFn fn() const {
    return [n = now] { return *n; };
  }
};

inline common::IpAddr ip(std::string_view text) { return *common::parse_ip_addr(text); }

// fake_ip_resolver: fake-IP mode with an IPv4 pool on 198.18.0.0/16 and,
// when asked, an IPv6 pool on fdfe:dcba:9876::/64.
inline std::shared_ptr<Resolver> fake_ip_resolver(ResolverParts parts, bool v6_pool = false,
                                                  DnsCache::NowFn clock = {}) {
  parts.enhanced_mode = kEnhancedModeFakeIp;
  auto r = std::make_shared<Resolver>(std::move(parts), std::move(clock));
  r->set_fake_ip_pools(*new_fake_ip_pool(*common::parse_ip_net("198.18.0.0/16"), new_memory_store()),
                       v6_pool ? *new_fake_ip_pool(*common::parse_ip_net("fdfe:dcba:9876::/64"), new_memory_store())
                               : nullptr);
  return r;
}

}  // namespace vesk::dns::dnsq
