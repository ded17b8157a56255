/*
 * Downloads geodata databases and puts rules rebuilt from them into the running tunnel. One task
 * runs once and fetches the files that are absent; the other repeats, fetching the ASN and geosite
 * files each period. Both download first and, if at least one file arrived, enter rebuild_rules,
 * which holds the configuration lock while it copies the document, builds on a blocking thread and
 * has rebuild_rules_after_geodata swap the rules and renew DNS. A failed download or rule build is
 * logged and leaves the running rules alone.
 */
#include "app/geodata_fetch.hpp"

#include "common/asio_frame_warning.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/rebuild_steps.hpp"
#include "common/async/blocking.hpp"
#include "common/async/exception_info.hpp"
#include "common/config_dir.hpp"
#include "common/log.hpp"
#include "config/geodata_download.hpp"
#include "config/late_host_lookup.hpp"
#include "config/proxy_provider.hpp"
#include "config/rebuild.hpp"
#include "config/safe_path.hpp"

namespace vesk::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kGeodataFetchTarget = "vesk_app::geodata_fetch";
constexpr std::int64_t kSecondsPerHour = 3'600;

// The texts of one task's rule rebuild.
struct RebuildTexts {
  // `label` prefixes the messages of the install step. The two failure texts are format strings
  // with one "{}" for the error, and are not checked at compile time because they are passed at
  // run time: `task_failed` is for a job that threw, `build_failed` for one that returned an
  // error.
  std::string_view label;
  std::string_view task_failed;
  std::string_view build_failed;
  std::string_view reloaded;
};

constexpr RebuildTexts kStartupTexts{
    "geodata startup-fetch",
    "geodata startup-fetch: rule rebuild task failed after download: {}",
    "geodata startup-fetch: rule rebuild failed after download: {}",
    "geodata startup-fetch: rules reloaded with downloaded DBs",
};
constexpr RebuildTexts kUpdateTexts{
    "geodata auto-update",
    "geodata auto-update: rule rebuild task failed after DB download: {}",
    "geodata auto-update: rule rebuild failed after DB download: {}",
    "geodata auto-update: rules reloaded with updated DBs",
};

// Table rows; the updater takes the last two.
constexpr std::size_t kAsnRow = 1;
// Both indices must follow the order of the push_back calls in geodata_targets. Row 0, the GeoIP
// file, is fetched by the start-up task alone.
constexpr std::size_t kGeositeRow = 2;

// The first "proxies" entry, when the running registry has an outbound of
// its name; null: direct.
common::OutboundProxyPtr choose_download_proxy(const config::EditableRawConfig& editable,
                                               const common::OutboundRegistry& registry) {
  // The list is read in place, so the lock has to cover the whole lookup.
  std::shared_lock lock(editable.mutex);
  if (!editable.raw.proxies) return nullptr;
  return config::lookup_first_node_by_name(*editable.raw.proxies, registry);
}

common::OutboundProxyPtr choose_download_proxy(const GeodataTaskInputs& in) {
  // Held in a local so that the routing state, and the registry reached through it, outlast the
  // lookup.
  const auto routing = in.records.tunnel->current_routing();
  return choose_download_proxy(*in.records.editable, *routing->registry);
}

// One download of a table row; a refused path or a missing URL fails it.
asio::awaitable<std::expected<void, std::string>> download_row(const GeodataTarget& row,
                                                              common::OutboundProxyPtr proxy,
                                                              const GeodataServices& s) {
  // Testing the path first means that no request goes out for a file that may not be written.
  if (!row.path) co_return std::unexpected(row.path.error());
  if (row.url.empty()) co_return std::unexpected(std::string("no download address is configured or built in"));
  auto op = s.download(row.url, *row.path, std::move(proxy));
  co_return co_await std::move(op);
}

// The metadata of `path` can be read (following links; a directory too).
bool database_present(const fs::path& path) {
  // Presence says nothing about content: an empty file counts too. A link whose target is gone
  // does not.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The proxy-provider snapshot and rule providers of the running system as
// rebuild_rules_from_raw takes them.
config::ParserContextInputs rebuild_inputs(const GeodataTaskInputs& in, const config::RawConfig& raw) {
  config::ParserContextInputs inputs;
  inputs.provider_dir = in.home;
  if (in.records.proxy_providers) inputs.previous_proxy_providers = in.records.proxy_providers->load();
  if (in.records.rule_providers) {
    // The map is read under its mutex, so that an update running alongside cannot change it
    // midway.
    std::lock_guard lock(in.records.rule_providers->mutex);
    if (in.records.rule_providers->providers) inputs.rule_providers = *in.records.rule_providers->providers;
  }
  // As at start-up: DIRECT asks the DNS section's resolver when the section
  // is on, the operating system's otherwise.
  if (raw.dns && raw.dns->enable.value_or(false) && in.records.dns_resolver) {
    // The resolver already exists at this point, so it is handed over before the build gets the
    // lookup object.
    auto direct = std::make_shared<config::LateHostLookup>();
    direct->hand_over(in.records.dns_resolver->load());
    inputs.resolver = std::move(direct);
  }
  return inputs;
}

// republish_dns: the DNS settings built again over the new databases.
asio::awaitable<std::expected<api::NewResolver, std::string>> republish_dns(config::RawConfig document,
                                                                            config::EditableRawConfigPtr running,
                                                                            const config::RuleProviderMap* providers,
                                                                            std::optional<fs::path> home,
                                                                            dns::ResolverPtr current,
                                                                            tunnel::RoutingStatePtr routing,
                                                                            const GeodataServices* s) {
  // This coroutine is spawned, so it takes most inputs by value. `providers` and `s` are plain
  // pointers; they stay valid because the caller awaits the end before its own frame goes. The
  // proxy is looked up in the same registry that the rebuild receives.
  common::OutboundProxyPtr proxy = choose_download_proxy(*running, *routing->registry);
  api::DnsRebuildInputs in{*running, document, providers, std::move(home), std::move(current), routing->registry,
                           std::move(proxy)};
  auto op = api::rebuild_dns_resolver(std::move(in), s->build);
  co_return co_await std::move(op);
}

// The rule rebuild shared by both tasks, under the configuration lock.
asio::awaitable<void> rebuild_rules(const RebuildTexts& texts, const GeodataTaskInputs& in,
                                    const GeodataServices& s) {
  // Held until the function returns, the install step included, so no other holder of this lock
  // can change the configuration between the copy and the swap of the rules. The downloads are
  // over by now and do not lengthen the hold.
  auto lock_op = config::config_update_lock().lock();
  auto guard = co_await std::move(lock_op);

  config::RawConfig raw;
  {
    // The inner scope releases this lock before the next co_await. It belongs to a thread, and the
    // coroutine may resume on another one.
    std::shared_lock lock(in.records.editable->mutex);
    raw = in.records.editable->raw;
  }
  // The job gets its own copy of the document, because the install step needs `raw` afterwards.
  // The inputs are gathered here, before the job moves to the blocking thread.
  auto job = [build = s.rebuild_rules, raw, inputs = rebuild_inputs(in, raw)]() mutable {
    return build(raw, std::move(inputs));
  };
  // The empty error is a placeholder that is not logged: either the await replaces it, or
  // `failure` is set and the function leaves first.
  std::expected<config::ParserContext, std::string> built = std::unexpected(std::string());
  std::exception_ptr failure;
  try {
    auto op = common::spawn_blocking(std::move(job));
    built = co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancellation has to travel up. Logged like an ordinary failure, it would let the update loop
  // carry on after it was told to stop.
  if (failure && common::is_operation_aborted(failure)) std::rethrow_exception(failure);
  if (failure) {
    VESK_WARN(kGeodataFetchTarget, fmt::runtime(texts.task_failed), common::exception_text(failure));
    co_return;
  }
  if (!built) {
    VESK_WARN(kGeodataFetchTarget, fmt::runtime(texts.build_failed), built.error());
    co_return;
  }
  auto commit = rebuild_rules_after_geodata(std::move(*built), std::move(raw), texts.label, in, s);
  co_await std::move(commit);
  VESK_INFO(kGeodataFetchTarget, "{}", texts.reloaded);
}

}  // namespace

GeodataServices default_geodata_services() {
  GeodataServices s;
  s.download = [](std::string url, fs::path target, common::OutboundProxyPtr proxy) {
    return config::download_geodata_file(std::move(url), std::move(target), std::move(proxy));
  };
  s.rebuild_rules = [](const config::RawConfig& raw, config::ParserContextInputs in) {
    return config::rebuild_rules_from_raw(raw, std::move(in));
  };
  s.build = config::default_runtime_build_services();
  s.reconcile_dns = api::reconcile_dns_listener;
  s.now = [] { return GeodataServices::Clock::now(); };
  // A time already past completes without a wait, which geodata_auto_update relies on for a late
  // tick. Cancelling the wait surfaces as an exception in the awaiting coroutine.
  s.sleep_until = [](GeodataServices::Clock::time_point when) -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, when);
    co_await timer.async_wait(asio::use_awaitable);
  };
  return s;
}

std::vector<GeodataTarget> geodata_targets(const config::GeoDataConfig& geodata,
                                           const std::optional<fs::path>& home) {
  const fs::path root = home.value_or(common::resolve_config_dir());
  auto row = [&](std::string_view label, const std::string& url, const std::optional<fs::path>& configured,
                 fs::path fallback) {
    // The row starts with the built-in location, which is not checked against the home directory.
    // A configured path replaces it, either as the checked path or as the refusal; a refused path
    // does not fall back to the built-in one, and download_row reports it.
    GeodataTarget t{label, url, std::move(fallback)};
    if (configured) {
      auto checked = config::check_home_write_path("geodata", *configured, root);
      if (checked)
        t.path = std::move(*checked);
      else
        t.path = std::unexpected(std::move(checked.error().message));
    }
    return t;
  };
  std::vector<GeodataTarget> out;
  out.push_back(row("GeoIP MMDB", geodata.mmdb_url, geodata.mmdb_path, config::default_country_mmdb_path()));
  out.push_back(row("ASN MMDB", geodata.asn_url, geodata.asn_path, config::default_asn_mmdb_path()));
  out.push_back(row("geosite", geodata.geosite_url, geodata.geosite_path, config::default_geosite_path()));
  return out;
}

asio::awaitable<void> geodata_startup_fetch(GeodataTaskInputs in, GeodataServices s) {
  // The table and which files exist, read off the workers. A configured
  // path that exists counts as present wherever it lies: only writing is
  // confined to the home directory.
  struct Row {
    GeodataTarget target;
    bool present = false;
    fs::path shown;  // the path as configured, also when refused
  };
  auto scan = [geodata = in.geodata, home = in.home] {
    std::vector<Row> rows;
    // Listed in the row order of geodata_targets, since both are indexed by the same `i`.
    const std::optional<fs::path> configured[] = {geodata.mmdb_path, geodata.asn_path, geodata.geosite_path};
    auto targets = geodata_targets(geodata, home);
    for (std::size_t i = 0; i < targets.size(); ++i) {
      // A row's path is an error only when a configured path was refused, so the optional read
      // here holds a value.
      fs::path shown = targets[i].path ? *targets[i].path : *configured[i];
      const bool exists = database_present(shown);
      rows.push_back(Row{std::move(targets[i]), exists, std::move(shown)});
    }
    return rows;
  };
  auto scan_op = common::spawn_blocking(std::move(scan));
  const std::vector<Row> rows = co_await std::move(scan_op);

  // Chosen once, so the downloads of this pass all use the same outbound.
  common::OutboundProxyPtr proxy = choose_download_proxy(in);
  bool any = false;
  for (const Row& row : rows) {
    if (row.present) continue;
    VESK_INFO(kGeodataFetchTarget, "geodata startup-fetch: {} missing at {}, downloading", row.target.label,
              row.shown.string());
    auto op = download_row(row.target, proxy, s);
    auto done = co_await std::move(op);
    if (!done) {
      VESK_WARN(kGeodataFetchTarget, "geodata startup-fetch: {} download failed: {}", row.target.label, done.error());
      // One failed file does not hold back the others: with two missing and one failing, the rules
      // are still rebuilt once for the file that arrived.
      continue;
    }
    any = true;
  }
  // Without a new file a rebuild would only read what the running rules were built from.
  if (!any) co_return;
  auto rebuild = rebuild_rules(kStartupTexts, in, s);
  co_await std::move(rebuild);
}

asio::awaitable<void> geodata_auto_update(GeodataTaskInputs in, GeodataServices s) {
  // Widened before the multiplication, so that the product is not formed in a narrower type: 24
  // hours give 86,400 seconds.
  const auto period = std::chrono::seconds(
      static_cast<std::int64_t>(static_cast<std::uint64_t>(in.geodata.auto_update_interval_hours) * kSecondsPerHour));
  // The first tick fires at once and is consumed: the first cycle runs one
  // period after the start.
  auto next = s.now() + period;
  // The loop must not keep the tunnel alive while it sleeps. The weak pointer has to be taken
  // before the strong one in `in` is dropped.
  std::weak_ptr<tunnel::Tunnel> weak = in.records.tunnel;
  in.records.tunnel.reset();

  // Computed once: addresses and paths stay fixed for the life of this task.
  auto compute = [geodata = in.geodata, home = in.home] { return geodata_targets(geodata, home); };
  auto targets_op = common::spawn_blocking(std::move(compute));
  const std::vector<GeodataTarget> targets = co_await std::move(targets_op);

  for (;;) {
    auto wait = s.sleep_until(next);
    co_await std::move(wait);
    // A tick missed by a long cycle comes late, once; the next one is a
    // period after it.
    next = std::max(next, s.now()) + period;

    // This copy holds the tunnel strongly for one cycle, through downloads and rebuild. It is
    // destroyed at the end of the iteration, also on `continue`, and so before the next sleep.
    GeodataTaskInputs cycle = in;
    cycle.records.tunnel = weak.lock();
    if (!cycle.records.tunnel) {
      VESK_INFO(kGeodataFetchTarget, "tunnel dropped; stopping geodata auto-update loop");
      co_return;
    }
    // Looked up anew each cycle, so an edit of the proxy list takes effect at the next one.
    common::OutboundProxyPtr proxy = choose_download_proxy(cycle);

    auto asn_op = download_row(targets[kAsnRow], proxy, s);
    auto asn = co_await std::move(asn_op);
    if (!asn) VESK_WARN(kGeodataFetchTarget, "geodata auto-update: ASN MMDB download failed: {}", asn.error());
    auto geosite_op = download_row(targets[kGeositeRow], proxy, s);
    auto geosite = co_await std::move(geosite_op);
    if (!geosite) VESK_WARN(kGeodataFetchTarget, "geodata auto-update: geosite download failed: {}", geosite.error());
    // One success is enough for a rebuild; it is skipped only when both files failed.
    if (!asn && !geosite) {
      VESK_WARN(kGeodataFetchTarget, "geodata auto-update: all downloads failed; rules not reloaded");
      continue;
    }
    auto rebuild = rebuild_rules(kUpdateTexts, cycle, s);
    co_await std::move(rebuild);
  }
}

asio::awaitable<void> rebuild_rules_after_geodata(config::ParserContext built, config::RawConfig document,
                                                  std::string_view label, const GeodataTaskInputs& in,
                                                  const GeodataServices& s) {
  const auto& tunnel = in.records.tunnel;
  // Points into `built`, which therefore has to keep its providers until the DNS rebuild is over;
  // only its rules are moved out, and later. Null stands for no providers.
  const config::RuleProviderMap* providers = built.rule_providers.empty() ? nullptr : &built.rule_providers;
  dns::ResolverPtr current = in.records.dns_resolver ? in.records.dns_resolver->load() : nullptr;

  const auto ex = co_await asio::this_coro::executor;
  std::expected<api::NewResolver, std::string> dns = std::unexpected(std::string());
  std::exception_ptr failure;
  try {
    // The DNS side is built before the rules are swapped but put to use only after, so its outcome
    // is carried in `dns` and `failure` until then.
    auto republish = republish_dns(std::move(document), in.records.editable, providers, in.home, std::move(current),
                                   tunnel->current_routing(), &s);
    auto spawned = asio::co_spawn(ex, std::move(republish), asio::use_awaitable);
    dns = co_await std::move(spawned);
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancellation leaves before replace_rules, so the running rules are still the old ones.
  if (failure && common::is_operation_aborted(failure)) std::rethrow_exception(failure);

  // Registry, groups and selections stay; only rule matching changes.
  try {
    tunnel->replace_rules(std::move(built.rules));
  } catch (const std::exception& e) {
    // Returning here also drops the new resolver without reconciling it, so new DNS settings are
    // not paired with old rules.
    VESK_WARN(kGeodataFetchTarget, "{}: rules not installed: {}", label, e.what());
    co_return;
  }

  // A DNS failure is reported only now because it does not hold back the rules, which are already
  // installed. In both failure cases the listener is not reconciled.
  if (failure) {
    VESK_WARN(kGeodataFetchTarget, "{}: dns republish task failed: {}", label, common::exception_text(failure));
  } else if (!dns) {
    VESK_WARN(kGeodataFetchTarget, "{}: dns republish skipped: {}", label, dns.error());
  } else {
    auto reconcile = s.reconcile_dns(api::dns_handles(in.records), std::move(*dns));
    co_await std::move(reconcile);
  }
}

}  // namespace vesk::app
