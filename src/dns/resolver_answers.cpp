/*
 * Gives the local DNS server single-family answers, relays whole messages to upstream lists, and
 * finds the name behind an address. A question reads the fresh cache first, then goes through the
 * resolver's de-duplicated lookup, and each outcome is reduced to one ServerAnswer. The relays
 * share race_exchanges, which runs each exchange on its own task and collects the results from a
 * completion queue in order of arrival. How soon a race ends depends on the number of upstreams
 * and on one flag. Nothing is kept here between calls; lasting state lives in the resolver.
 */
#include "dns/resolver_answers.hpp"

#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "common/async/task.hpp"
#include "common/async/timeout.hpp"
#include "dns/completion_queue.hpp"
#include "dns/exchange.hpp"

#include "common/asio_frame_warning.hpp"

namespace vesk::dns {
namespace {

namespace asio = boost::asio;
using common::IpAddr;
using Exchanged = std::expected<Message, DnsClientError>;
using ResolverAnswersKind = ServerAnswer::Kind;

// None means "not known" and sends the caller on to an upstream, whereas NoData and NxDomain are
// real answers that end the search. An Addresses part must hold at least one address, because
// front() is taken unchecked.
std::optional<ServerAnswer> from_cached_part(const std::optional<CachedFamily>& part) {
  if (!part) return std::nullopt;
  switch (part->kind) {
    case CachedFamily::Kind::Addresses:
      return ServerAnswer::with_address(part->addresses.front(), part->remaining);
    case CachedFamily::Kind::NoData:
      return ServerAnswer::of(ResolverAnswersKind::NoData);
    case CachedFamily::Kind::NxDomain:
      return ServerAnswer::of(ResolverAnswersKind::NxDomain);
  }
  return std::nullopt;
}

// Addresses of the other family alone count as NoData. A Failed part gives none, so
// resolve_for_server reports Unavailable rather than claiming that the name has no data.
std::optional<ServerAnswer> from_family_answer(const std::optional<FamilyAnswer>& part, bool v4) {
  if (!part) return std::nullopt;
  switch (part->kind) {
    case FamilyAnswer::Kind::Addresses:
      // The first address of the asked family wins: with v4 true, a list of one IPv6 address
      // followed by two IPv4 addresses gives the second entry.
      for (const IpAddr& a : part->addresses)
        if (a.is_v4() == v4) return ServerAnswer::with_address(a, part->ttl);
      return ServerAnswer::of(ResolverAnswersKind::NoData);
    case FamilyAnswer::Kind::NoData:
      return ServerAnswer::of(ResolverAnswersKind::NoData);
    case FamilyAnswer::Kind::NxDomain:
      return ServerAnswer::of(ResolverAnswersKind::NxDomain);
    case FamilyAnswer::Kind::Failed:
      return std::nullopt;
  }
  return std::nullopt;
}

// exchange_bounded: one exchange under the upstream's own time-out.
asio::awaitable<Exchanged> exchange_bounded(UpstreamClientPtr client, Message query, common::DialContext& ctx) {
  // Read before `client` is moved into the exchange; the value is needed again for the timeout
  // error.
  const auto limit = client->timeout();
  auto op = common::with_timeout(limit, exchange_message(std::move(client), std::move(query), ctx));
  auto r = co_await std::move(op);
  // Two layers: an empty outer result means the limit expired, while the inner one carries the
  // exchange's own response or error.
  if (!r) co_return std::unexpected(DnsClientError::timeout(limit));
  co_return std::move(*r);
}

using ResolverAnswersRace = CompletionQueue<Exchanged>;

// One exchange of a race on its own task; anything it throws becomes its
// result, so the race never waits for an exchange that ended silently.
asio::awaitable<void> resolver_answers_race_one(std::shared_ptr<ResolverAnswersRace> race, std::size_t index, UpstreamClientPtr client, Message query,
                               common::DialContext ctx) {
  Exchanged r = std::unexpected(DnsClientError::io(common::IoError(common::IoErrorKind::Other, "exchange ended")));
  try {
    auto op = exchange_bounded(std::move(client), std::move(query), ctx);
    r = co_await std::move(op);
  } catch (const std::exception& e) {
    r = std::unexpected(DnsClientError::io(common::IoError(common::IoErrorKind::Other, e.what())));
  }
  race->push(index, std::move(r));
}

// race_exchanges: forward_message, where with `first_success_of_two` a pair
// of upstreams is raced like three or more.
asio::awaitable<ForwardResult> race_exchanges(UpstreamList upstreams, Message query, common::DialContext& ctx,
                                              bool first_success_of_two) {
  if (upstreams.empty()) co_return ForwardResult{};
  // A single upstream is asked inline with the caller's own context, so neither a task nor the
  // queue is needed.
  if (upstreams.size() == 1) {
    auto op = exchange_bounded(upstreams[0], std::move(query), ctx);
    co_return co_await std::move(op);
  }

  // Shared with every task, so the queue stays valid for one that is still finishing after an
  // early return here.
  auto race = std::make_shared<ResolverAnswersRace>();
  const auto ex = co_await asio::this_coro::executor;
  std::vector<common::TaskHandle<void>> tasks;  // aborted when this returns
  tasks.reserve(upstreams.size());
  // Each task owns its copy of the query and a forked context, so it holds no reference into this
  // coroutine's frame, which may end first.
  for (std::size_t i = 0; i < upstreams.size(); ++i)
    tasks.push_back(common::spawn(ex, resolver_answers_race_one(race, i, upstreams[i], query, ctx.fork())));

  std::vector<Exchanged> order;  // completion order
  order.reserve(upstreams.size());
  while (order.size() < upstreams.size()) {
    auto done = race->take();
    // A wake-up carries no result, so the loop goes back to take(), which may then hand over
    // several at once.
    if (done.empty()) {
      auto wake = race->ready().notified();
      co_await std::move(wake);
      continue;
    }
    for (auto& [index, r] : done) {
      // Three or more (any number with first_success_of_two): the first
      // response ends the race.
      if ((upstreams.size() > 2 || first_success_of_two) && r) co_return std::move(r);
      order.push_back(std::move(r));
    }
  }
  // Reached only when no response ended the race early. If the first of a pair failed and the
  // second succeeded, order.back() is that success; if three fail, it is the error that arrived
  // last.
  if (upstreams.size() == 2 && order[0]) co_return std::move(order[0]);
  co_return std::move(order.back());
}

}  // namespace

// Any `family` other than exactly IPv6 reads the IPv4 part, so a request for both families would
// see only half of the entry.
std::optional<ServerAnswer> cached_answer_for_server(const Resolver& resolver, std::string_view host,
                                                     QueryFamilies family) {
  auto read = resolver.cache().get_fresh(host);
  if (!read) return std::nullopt;
  return from_cached_part(family == QueryFamilies::ipv6() ? read->ipv6 : read->ipv4);
}

asio::awaitable<ServerAnswer> resolve_for_server(ResolverPtr resolver, common::DialContext& ctx, std::string host,
                                                 RecordType kind) {
  if (kind != RecordType::A && kind != RecordType::AAAA) co_return ServerAnswer::of(ResolverAnswersKind::Unavailable);
  const bool v4 = kind == RecordType::A;
  const QueryFamilies family = v4 ? QueryFamilies::ipv4() : QueryFamilies::ipv6();
  if (auto cached = cached_answer_for_server(*resolver, host, family)) co_return std::move(*cached);

  // `host` is copied here because the second cache read below still needs it.
  auto op = resolver->lookup_families(ctx, host, family);
  InnerResult inner = co_await std::move(op);
  if (inner && *inner)
    if (auto a = from_family_answer(v4 ? (*inner)->ipv4 : (*inner)->ipv6, v4)) co_return std::move(*a);
  // The lookup did answer, but the part for this family is absent or Failed; the cache is not read
  // again in that case.
  if (inner && *inner) co_return ServerAnswer::of(ResolverAnswersKind::Unavailable);

  // No answer or an error: another task may have stored one meanwhile.
  if (auto cached = cached_answer_for_server(*resolver, host, family)) co_return std::move(*cached);
  co_return ServerAnswer::of(ResolverAnswersKind::Unavailable);
}

bool skips_fake_ip(const Resolver& resolver, std::string_view host) {
  const FakeIpFilter* f = resolver.fake_ip_filter();
  // Without this check an empty whitelist would exempt every name it does not match, since false
  // != true.
  if (f == nullptr || f->empty) return false;
  // A match on an ordinary filter gives true != false, so the name is exempt; the same match on a
  // whitelist gives true != true, so it gets a fake address.
  return f->matches(host) != f->whitelist;
}

asio::awaitable<ForwardResult> forward_message(UpstreamList upstreams, Message query, common::DialContext& ctx) {
  auto op = race_exchanges(std::move(upstreams), std::move(query), ctx, /*first_success_of_two=*/false);
  co_return co_await std::move(op);
}

// If one of two upstreams responds after 20 ms and the other needs 2 s, this returns at 20 ms,
// while forward_message returns that same response only after 2 s.
asio::awaitable<ForwardResult> query_upstream_group(UpstreamList upstreams, Message query, common::DialContext& ctx) {
  auto op = race_exchanges(std::move(upstreams), std::move(query), ctx, /*first_success_of_two=*/true);
  co_return co_await std::move(op);
}

asio::awaitable<ForwardResult> forward_to_fallback(ResolverPtr resolver, Message query, common::DialContext& ctx) {
  // The pointer leads into the resolver, which the by-value `resolver` keeps alive; the list
  // itself is copied into forward_message.
  const UpstreamList* fallback = resolver->fallback_upstreams();
  if (fallback == nullptr) co_return ForwardResult{};
  auto op = forward_message(*fallback, std::move(query), ctx);
  co_return co_await std::move(op);
}

std::optional<std::string> reverse_lookup(const Resolver& resolver, const IpAddr& address) {
  // A pool that is not set, or that knows no host for the address, passes the search on to the
  // next source.
  for (const FakeIpPoolPtr* pool : {&resolver.ipv4_pool(), &resolver.ipv6_pool()})
    if (*pool)
      if (auto host = (*pool)->fake_ip_host_by_ip(address)) return host;
  if (SharedText name = resolver.cache().reverse_get(address)) return *name;
  return std::nullopt;
}

}  // namespace vesk::dns
