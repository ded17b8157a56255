// The local DNS server's synchronous answers: the fast path that answers A
// and AAAA queries from hosts, the fake-IP pool or the cache without any
// network exchange, and the pieces of it that the full query handling
// shares.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/ip_addr.hpp"
#include "dns/resolver.hpp"
#include "dns/resolver_answers.hpp"
#include "dns/server_wire.hpp"

namespace vesk::dns {

inline constexpr std::uint16_t kQtypeA = 1;
inline constexpr std::uint16_t kQtypeAaaa = 28;
inline constexpr std::uint16_t kQclassIn = 1;
// Hosts answers carry this TTL.
inline constexpr std::uint32_t kHostsAnswerTtl = 60;

// LocalOutcome: send nothing, hand the query to the full handling, or send
// `reply`.
struct LocalOutcome {
  enum class Kind : std::uint8_t { Drop, NotLocal, Reply };
  Kind kind = Kind::Drop;
  std::vector<std::uint8_t> reply;
};

// answer_locally: the fast path over one received datagram. Never waits and
// never touches the network; allocates only the reply.
LocalOutcome answer_locally(std::span<const std::uint8_t> packet, const Resolver& resolver);

// hosts_answer: the addresses hosts gives `name` (aliases followed) when the
// resolver uses hosts; none otherwise.
std::optional<std::vector<common::IpAddr>> hosts_answer(const Resolver& resolver, std::string_view name);

// local_answer_a / local_answer_aaaa: hosts, then the fake-IP pool, then the
// cache; Forward (with the name to resolve) when none of them answers.
ServerAnswer local_answer_a(const Resolver& resolver, std::string_view name);
ServerAnswer local_answer_aaaa(const Resolver& resolver, std::string_view name);

// AddressReply: the response to an A or AAAA query, or the name it must be
// resolved under.
using AddressReply = std::variant<std::vector<std::uint8_t>, std::string>;

// answer_address_query: hosts_answer, the IPv6 switch, then the local
// answer, as responses to `packet` whose question `q` is A or AAAA.
AddressReply answer_address_query(std::span<const std::uint8_t> packet, const ParsedQuestion& q,
                                  const Resolver& resolver);

// reply_for: the response for a server answer other than Forward.
std::vector<std::uint8_t> reply_for(std::span<const std::uint8_t> packet, std::size_t question_len,
                                    const ServerAnswer& answer);

}  // namespace vesk::dns
