/*
 * Turns a host name into IP addresses using the hosts table, the cache and the upstream lists.
 * lookup drives the whole path: what hosts and cache cannot supply goes to lookup_families, which
 * lets concurrent calls for the same name and families share one run of route. route chooses the
 * lists, and query_upstream races the servers of one list. The leader of a shared run stores its
 * answer in the cache before publishing the result, because lookup reads the cache again
 * afterwards to combine fetched and cached families. Addresses pass through strip_fake_ips before
 * they reach a caller of lookup or resolve_cached.
 */
#include "dns/resolver.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/async/task.hpp"
#include "common/async/timeout.hpp"
#include "common/log.hpp"
#include "dns/completion_queue.hpp"
#include "dns/family_lookup.hpp"

#include "common/asio_frame_warning.hpp"

namespace vesk::dns {
namespace {

namespace asio = boost::asio;
using common::IpAddr;
using common::log::Level;

constexpr std::string_view kResolverTarget = "vesk_dns::resolver";

using SetResult = std::expected<LookupAnswer, DnsClientError>;

// A plain function, not a coroutine: it returns the awaitable of lookup_set. ctx is passed on by
// reference, so callers keep it alive until the await ends.
asio::awaitable<SetResult> lookup_set_on(UpstreamClientPtr client, std::string name, QueryFamilies families,
                                         bool ipv6, common::DialContext& ctx) {
  return lookup_set(std::move(client), std::move(name), families, ipv6, ctx);
}
std::optional<DnsClientError> merge(std::optional<DnsClientError> earlier, std::optional<DnsClientError> later) {
  return merge_errors(std::move(earlier), std::move(later));
}

// Race: the results of one query_upstream's exchanges, in completion order.
using Race = CompletionQueue<SetResult>;

// One exchange of a race, on its own task with its own copy of the leader's
// dial context. Anything it throws is reported as its result, so the race
// never waits for an exchange that ended silently.
asio::awaitable<void> race_one(std::shared_ptr<Race> race, std::size_t index, UpstreamClientPtr client,
                               std::string name, QueryFamilies families, bool ipv6, common::DialContext ctx) {
  // Starts as an error because a default-constructed std::expected would hold a value and read as
  // a success.
  SetResult r = std::unexpected(DnsClientError::io(common::IoError(common::IoErrorKind::Other, "exchange ended")));
  try {
    auto op = lookup_set_on(std::move(client), std::move(name), families, ipv6, ctx);
    r = co_await std::move(op);
  } catch (const std::exception& e) {
    r = std::unexpected(DnsClientError::io(common::IoError(common::IoErrorKind::Other, e.what())));
  }
  // The index travels with the result because completion order differs from list order; take needs
  // it to name the upstream that failed.
  race->push(index, std::move(r));
}


}  // namespace

// One table per family set, so that a caller wanting both families is not handed the result of a
// lookup for IPv4 alone. The values index the three-element array built in the constructor and
// must stay below 3.
std::size_t singleflight_slot(QueryFamilies families) noexcept {
  if (families == QueryFamilies::ipv4()) return 0;
  if (families == QueryFamilies::ipv6()) return 1;
  return 2;
}

// Ranks what route collected: an answer with addresses, or one negative for the asked families,
// beats an error; an error beats an inconclusive answer. With neither, the result is a success
// holding an empty optional, which callers must test before dereferencing.
InnerResult finish_lookup(std::optional<LookupAnswer> answer, std::optional<DnsClientError> error,
                          QueryFamilies families) {
  if (answer && (has_addresses(*answer) || is_negative_for(*answer, families))) return answer;
  if (error) return std::unexpected(std::make_shared<const DnsClientError>(std::move(*error)));
  return answer;
}

// The first answer with addresses wins and ends the race. Failing that, the best answer without
// addresses is returned together with the merged errors, so both members of the result can be set
// at once.
asio::awaitable<UpstreamQuery> query_upstream(UpstreamList upstreams, std::string name, QueryFamilies families,
                                              bool ipv6, common::DialContext& ctx) {
  UpstreamQuery out;
  if (upstreams.empty()) co_return out;

  // Unset until an answer without addresses arrives; from then on it is the fixed deadline by
  // which another upstream must do better.
  std::optional<std::chrono::steady_clock::time_point> grace_end;
  // take: folds one result in; true when it is the winner.
  auto take = [&](std::size_t index, SetResult r) {
    if (!r) {
      VESK_LOG_FIELDS(Level::Debug, kResolverTarget, "DNS upstream query failed", {"host", name},
                      {"upstream", upstream_label(*upstreams[index])}, {"error", r.error().display()});
      out.error = merge(std::move(out.error), std::move(r.error()));
      return false;
    }
    // Done before the answer is kept, so that what lookup_families later puts in the cache has
    // already been clamped.
    clamp_ttl(*r);
    if (has_addresses(*r)) {
      out.answer = std::move(*r);
      return true;
    }
    // The first answer without addresses opens the grace window. A later one may replace it if it
    // is negative for the asked families and the held one is not, but that does not move the
    // deadline.
    if (!out.answer) {
      out.answer = std::move(*r);
      grace_end = std::chrono::steady_clock::now() + kGraceWindow;
    } else if (is_negative_for(*r, families) && !is_negative_for(*out.answer, families)) {
      out.answer = std::move(*r);
    }
    return false;
  };

  // One upstream needs no race.
  if (upstreams.size() == 1) {
    // Runs on the caller's own dial context instead of a fork. The return value of take is not
    // needed, since out already holds the answer or the error.
    auto op = lookup_set_on(upstreams[0], name, families, ipv6, ctx);
    take(0, co_await std::move(op));
    co_return out;
  }

  // Shared with the tasks, so an exchange still running when this coroutine returns has a live
  // queue to push into.
  auto race = std::make_shared<Race>();
  const auto ex = co_await asio::this_coro::executor;
  std::vector<common::TaskHandle<void>> tasks;  // aborted when this returns
  tasks.reserve(upstreams.size());
  for (std::size_t i = 0; i < upstreams.size(); ++i)
    tasks.push_back(common::spawn(ex, race_one(race, i, upstreams[i], name, families, ipv6, ctx.fork())));

  // Counts results not yet folded in. If three upstreams all fail, it goes 3, 2, 1, 0 and the loop
  // ends with only an error in out.
  std::size_t pending = upstreams.size();
  while (pending > 0) {
    auto done = race->take();
    if (done.empty()) {
      // Nothing has answered yet, at best some have failed, so there is no deadline: wait for the
      // next result.
      if (!grace_end) {
        auto wake = race->ready().notified();
        co_await std::move(wake);
        continue;
      }
      // Recomputed on each pass from the fixed deadline, so repeated wakes cannot stretch the
      // window. Running out of time leaves the loop with the answer held so far.
      const auto left = *grace_end - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      auto wake = common::with_timeout(left, race->ready().notified());
      if (!co_await std::move(wake)) break;
      continue;
    }
    for (auto& [index, r] : done) {
      --pending;
      // Returning here drops the rest of the batch as well as the exchanges still running.
      if (take(index, std::move(r))) co_return out;
    }
  }
  co_return out;
}

Resolver::Resolver(ResolverParts parts, DnsCache::NowFn cache_clock)
    : parts_(std::move(parts)),
      cache_(std::make_unique<DnsCache>(std::move(cache_clock))),
      singleflight_(std::make_unique<std::array<SingleflightTable, 3>>()) {}

std::size_t Resolver::singleflight_in_flight() const {
  std::size_t n = 0;
  for (const auto& t : *singleflight_) n += t.in_flight();
  return n;
}

// A pool that is not configured matches nothing.
bool Resolver::is_fake_ip(const IpAddr& addr) const noexcept {
  return (ipv4_pool_ && ipv4_pool_->range().contains(addr)) || (ipv6_pool_ && ipv6_pool_->range().contains(addr));
}

// Also drops IPv6 addresses when IPv6 is off: one IPv4 and one IPv6 address then leave just the
// IPv4 one. Order is kept. An empty outcome is nullopt, not an empty vector, so callers can fall
// through to their next source.
std::optional<std::vector<IpAddr>> Resolver::strip_fake_ips(std::span<const IpAddr> addrs) const {
  std::vector<IpAddr> kept;
  kept.reserve(addrs.size());
  for (const IpAddr& a : addrs)
    if (!is_fake_ip(a) && (parts_.ipv6 || !a.is_v6())) kept.push_back(a);
  if (kept.empty()) return std::nullopt;
  return kept;
}

// Answers without any upstream query. nullopt covers both a name that is not cached and a cached
// one with no usable address, so it does not prove that the name has none.
std::optional<std::vector<IpAddr>> Resolver::resolve_cached(std::string_view host) const {
  std::string_view name = host;
  // Declared outside the if because name may become a view of the alias string stored in it, which
  // the cache read below still uses.
  HostsAnswer from_hosts;
  if (parts_.use_hosts && parts_.hosts) {
    from_hosts = resolve_hosts(*parts_.hosts, host);
    if (const auto* addrs = std::get_if<std::vector<IpAddr>>(&from_hosts)) {
      if (auto kept = strip_fake_ips(*addrs)) return kept;
    } else if (const auto* alias = std::get_if<std::string>(&from_hosts)) {
      name = *alias;
    }
  }
  auto read = cache_->get_fresh(name);
  if (!read) return std::nullopt;
  return strip_fake_ips(read->addresses);
}

// An empty vector is a success meaning no usable address; an error is returned only after cache
// and upstream answer have both failed to give one.
asio::awaitable<LookupOutcome> Resolver::lookup(common::DialContext& ctx, std::string host) {
  // Keeps the resolver alive across the suspensions below, even if its owner drops it meanwhile.
  auto self = shared_from_this();
  std::string name = std::move(host);

  // 1. Hosts: addresses end the lookup unless all of them are stripped; an
  // alias chain hands its last name on.
  if (parts_.use_hosts && parts_.hosts) {
    HostsAnswer h = resolve_hosts(*parts_.hosts, name);
    if (const auto* addrs = std::get_if<std::vector<IpAddr>>(&h)) {
      if (auto kept = strip_fake_ips(*addrs)) co_return std::move(*kept);
    } else if (auto* alias = std::get_if<std::string>(&h)) {
      name = std::move(*alias);
    }
  }

  // 2.-3. Requested families, less those the cache holds fresh.
  const QueryFamilies requested = parts_.ipv6 ? QueryFamilies::both() : QueryFamilies::ipv4();
  // With both families requested and IPv4 fresh in the cache, only IPv6 is left to query; with
  // both fresh, the upstream step is skipped.
  QueryFamilies remaining = requested;
  if (auto read = cache_->get_fresh(name)) {
    if (read->ipv4) remaining.bits &= static_cast<std::uint8_t>(~QueryFamilies::kIpv4);
    if (read->ipv6) remaining.bits &= static_cast<std::uint8_t>(~QueryFamilies::kIpv6);
  }

  // 4.-5. The upstream lookup; its answer stands alone only when nothing
  // came from the cache.
  std::optional<LookupAnswer> inner;
  std::optional<common::IoError> held;
  if (!remaining.empty()) {
    auto op = lookup_families(ctx, name, remaining);
    InnerResult r = co_await std::move(op);
    if (r) {
      // When part of the request came from the cache, returning here would lose that part: with
      // IPv4 cached and IPv6 fetched, the caller would see IPv6 alone. Such a case goes on to step
      // 6, where the cache holds both.
      if (*r && remaining == requested) {
        if (auto kept = strip_fake_ips(all_addresses(**r))) co_return std::move(*kept);
        if (is_negative_for(**r, remaining)) co_return std::vector<IpAddr>{};
      }
      inner = std::move(*r);
    } else {
      // Held back rather than returned, since the cache may still supply the other family.
      held = into_io_error(*r.error());
    }
  }

  // 6. The cache again, now holding what the leader stored.
  if (auto read = cache_->get_fresh(name)) {
    if (auto kept = strip_fake_ips(read->addresses)) co_return std::move(*kept);
    // A family that was not requested counts as covered. If the cache covers the request yet no
    // address survived, the name has none to offer, and a held error is dropped.
    const bool every_family = (!requested.contains(QueryFamilies::ipv4()) || read->ipv4) &&
                              (!requested.contains(QueryFamilies::ipv6()) || read->ipv6);
    if (every_family) co_return std::vector<IpAddr>{};
  }
  // Reached when the cache gave no addresses and does not cover the request; the answer just
  // fetched can still serve.
  if (inner)
    if (auto kept = strip_fake_ips(all_addresses(*inner))) co_return std::move(*kept);
  if (held) co_return std::unexpected(std::move(*held));
  co_return std::vector<IpAddr>{};
}

// Separates a name without addresses, an empty optional, from a failed lookup, an error.
asio::awaitable<std::expected<std::optional<IpAddr>, common::IoError>> Resolver::resolve_first_ip(
    common::DialContext& ctx, std::string host) {
  auto op = lookup(ctx, std::move(host));
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (r->empty()) co_return std::optional<IpAddr>{};
  co_return r->front();
}

asio::awaitable<std::optional<IpAddr>> Resolver::pre_resolve_hint(common::DialContext& ctx, std::string host) {
  // host is copied, not moved, because the log line below still needs it.
  auto op = resolve_first_ip(ctx, host);
  auto r = co_await std::move(op);
  if (r) co_return *r;
  VESK_DEBUG(kResolverTarget, "pre-resolve hint for {} dropped upstream error: {}", host, r.error().message());
  co_return std::nullopt;
}

// The first caller for a name becomes the leader and runs route; callers joining meanwhile wait
// for its result. If the leader vanishes, each waiter joins again, and one of them can take over
// the lead.
asio::awaitable<InnerResult> Resolver::lookup_families(common::DialContext& ctx, std::string name,
                                                       QueryFamilies families) {
  auto self = shared_from_this();
  SingleflightTable& table = (*singleflight_)[singleflight_slot(families)];
  for (;;) {
    auto joined = table.join(name);
    if (auto* rx = std::get_if<SingleflightTable::Receiver>(&joined)) {
      auto wait = rx->recv();
      auto got = co_await std::move(wait);
      if (got) co_return **got;
      continue;  // the leader went away without a result: try again
    }
    auto lead = std::get<SingleflightTable::Lead>(std::move(joined));
    VESK_LOG_FIELDS(Level::Debug, kResolverTarget, "DNS lookup", {"host", name}, {"want", fmt::format("{}", families)});
    auto op = route(ctx, name, families);
    UpstreamQuery q = co_await std::move(op);
    // Must come before lead.finish, so that woken waiters find the cache filled when lookup reads
    // it again, and before finish_lookup, which moves the answer away.
    if (q.answer) cache_->store_answer(name, *q.answer);
    auto result = std::make_shared<const InnerResult>(finish_lookup(std::move(q.answer), std::move(q.error), families));
    lead.finish(result);
    co_return *result;
  }
}

// Without a fallback list the result has neither answer nor error, so route can call this
// unconditionally.
asio::awaitable<UpstreamQuery> Resolver::query_fallback(common::DialContext& ctx, std::string name,
                                                        QueryFamilies families) {
  if (parts_.fallback.empty()) co_return UpstreamQuery{};
  auto op = query_upstream(parts_.fallback, std::move(name), families, parts_.ipv6, ctx);
  co_return co_await std::move(op);
}

// Tries the lists in turn until one gives addresses. Errors are merged along the way and returned
// even beside an answer; finish_lookup decides which of the two counts.
asio::awaitable<UpstreamQuery> Resolver::route(common::DialContext& ctx, const std::string& name,
                                               QueryFamilies families) {
  const FallbackFilter* filter = parts_.fallback_filter.get();
  std::optional<DnsClientError> error;
  std::optional<LookupAnswer> saved;

  // 1. Names on the filter's domain list go to the fallback list alone.
  if (filter && matches_fallback_domain(*filter, name)) {
    auto op = query_fallback(ctx, name, families);
    UpstreamQuery fb = co_await std::move(op);
    co_return UpstreamQuery{std::move(fb.answer), merge(std::move(error), std::move(fb.error))};
  }

  // The filter hands an answer over to the fallback list only when there is
  // one: without it, dropping the answer would leave the name unresolved.
  const auto handed_over = [&](const LookupAnswer& a) {
    return filter && !parts_.fallback.empty() && fallback_filter_rejects(*filter, all_addresses(a));
  };

  // 2.-3. Policy list, then main list.
  const UpstreamList* policy_list = parts_.policy ? nameserver_policy_match(*parts_.policy, name) : nullptr;
  // The main list is asked even when a policy list matched, provided that list gave no addresses.
  for (const UpstreamList* list : std::initializer_list<const UpstreamList*>{policy_list, &parts_.main}) {
    if (list == nullptr) continue;
    auto op = query_upstream(*list, name, families, parts_.ipv6, ctx);
    UpstreamQuery q = co_await std::move(op);
    error = merge(std::move(error), std::move(q.error));
    if (q.answer && has_addresses(*q.answer)) {
      if (!handed_over(*q.answer)) co_return UpstreamQuery{std::move(q.answer), std::move(error)};
      // The rejected answer is discarded for good: the fallback result stands even if it is empty
      // or failed, and the main list is not tried after a rejected policy answer.
      auto fb_op = query_fallback(ctx, name, families);
      UpstreamQuery fb = co_await std::move(fb_op);
      co_return UpstreamQuery{std::move(fb.answer), merge(std::move(error), std::move(fb.error))};
    }
    // Only the first answer without addresses is saved, so one from the policy list takes
    // precedence over main, and main over fallback.
    if (q.answer && !saved) saved = std::move(q.answer);
  }

  // 4. Fallback list.
  auto op = query_fallback(ctx, name, families);
  UpstreamQuery fb = co_await std::move(op);
  error = merge(std::move(error), std::move(fb.error));
  if (fb.answer && has_addresses(*fb.answer)) co_return UpstreamQuery{std::move(fb.answer), std::move(error)};
  if (fb.answer && !saved) saved = std::move(fb.answer);
  co_return UpstreamQuery{std::move(saved), std::move(error)};
}

}  // namespace vesk::dns
