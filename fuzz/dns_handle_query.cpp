// Runs the full query handling over the input as a received datagram, with
// the offline fake-IP resolver (no upstreams): forwarded types
// end in SERVFAIL at once. A response must carry the query's ID and decode,
// and wherever the fast path answers, the full handling gives its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "dns/local_answer.hpp"
#include "dns/message.hpp"
#include "dns/query_handling.hpp"
#include "dns_offline_resolver.hpp"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto resolver = fuzz::offline_resolver();
  static boost::asio::io_context io;
  const std::vector<std::uint8_t> packet(data, data + size);

  std::optional<std::expected<std::vector<std::uint8_t>, dns::QueryError>> got;
  boost::asio::co_spawn(io, dns::handle_query(packet, resolver), [&](std::exception_ptr e, auto r) {
    if (e) std::abort();
    got.emplace(std::move(r));
  });
  io.restart();
  io.run();
  if (!got) std::abort();
  if (!*got) return 0;
  const auto& reply = **got;
  if (reply.size() < 12 || reply[0] != data[0] || reply[1] != data[1]) std::abort();
  if (!dns::decode_message(reply)) std::abort();
  auto fast = dns::answer_locally(packet, *resolver);
  if (fast.kind == dns::LocalOutcome::Kind::Reply && fast.reply != reply) std::abort();
  return 0;
}
