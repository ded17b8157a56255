/*
 * Runs the subscription refresh against a scripted download, clock, sleep and ECH step, while
 * config parsing, the DNS build and the rebuild stay real unless a row injects a fault. A shared
 * RefreshRecorder carries the script in and the observations out, and refresh_fakes wraps it in
 * the service callbacks. The fixture commits a starting config to tunnel_, runs one refresh or the
 * whole loop, then compares outcome, log lines, time stamp, routing and stored document. Table
 * rows share one fixture, so a row starts by replacing the recorder and pointing it at tunnel_
 * again, and ends by installing a fresh tunnel.
 */
#include "app/subscription_refresh.hpp"

#include "app/geodata_fakes.hpp"

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/async/event.hpp"
#include "config/raw_config_reader.hpp"
#include "config/raw_config_writer.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/run_records.hpp"
#include "support/temp_dir.hpp"

namespace vesk::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The expected stamps are offsets from this value, for example + 5 after a download that takes 5
// s.
constexpr std::int64_t kSubClockStart = 1'700'000'000;
// Must equal the url of entry S in kSubRunningYaml: a refresh whose stored entry no longer carries
// this url ends as Discarded. The word in its query is what OneRowPerOutcome searches the logs
// for.
constexpr const char* kSubUrl = "http://127.0.0.1:1/sub?token=secret";

// One proxy, one group and one rule, so the merged totals after a commit are easy to derive. The
// text ends in a newline because the DNS row appends another top-level key to it.
constexpr const char* kSubRunningYaml = R"(proxies:
  - {name: local, type: direct}
proxy-groups:
  - {name: pick, type: select, proxies: [local]}
rules:
  - MATCH,pick
subscriptions:
  - {name: S, url: "http://127.0.0.1:1/sub?token=secret", interval: 3600}
)";

// The url-test group gives a commit a health check to start. The rules come last, so a test can
// append one more list item to the end of the text.
constexpr const char* kSubDocumentYaml = R"(proxies:
  - {name: remote-a, type: http, server: 127.0.0.1, port: 1}
proxy-groups:
  - {name: auto, type: url-test, proxies: [remote-a], url: "http://127.0.0.1:1/", interval: 300}
rules:
  - DOMAIN,blocked.example,REJECT
)";

// What the fakes saw and how they answer. The clock is held: only the fakes
// move it.
struct RefreshRecorder {
  std::int64_t now = kSubClockStart;
  std::string body = kSubDocumentYaml;
  std::optional<std::string> get_error;
  // Added to the clock after hold_get is released and before during_get runs, on failed downloads
  // too.
  std::int64_t get_takes = 0;  // seconds the download takes
  std::function<void()> during_get;  // runs while the download is "in flight"
  std::shared_ptr<common::Event> hold_get;  // the download waits for it
  // Raised before the fake waits on hold_get, so a test can pump the io_context until the download
  // is known to be in flight.
  bool get_started = false;
  // One entry per download attempt, so its size is the number of fetches.
  std::vector<std::string> urls;
  std::vector<common::OutboundProxyPtr> proxies;
  std::optional<std::string> ech_error;
  std::optional<std::string> rebuild_error;
  // Checked before rebuild_error. A throw takes the "join rebuild task" path, while rebuild_error
  // comes back as an ordinary error value.
  bool rebuild_throws = false;
  // Erased from the registry after the real build has succeeded, which leaves a group that the
  // config names but the registry lacks.
  std::optional<std::string> drop_group;
  std::int64_t rebuild_takes = 0;
  // Stays at the default id when a refresh ends before its rebuild starts.
  std::thread::id rebuild_thread;
  std::optional<std::string> dns_error;
  // The count is one less than the number of passes: with 2, the first two sleeps count down and
  // the third drops the tunnel.
  std::size_t sleeps_left = 0;  // the tunnel goes when they run out
  std::vector<std::int64_t> passes;  // the clock at each sleep
  // Borrowed address of the fixture's tunnel_. Assigning a fresh recorder clears it, and
  // sub_fake_sleep dereferences it without a check once the sleeps run out.
  tunnel::TunnelPtr* tunnel_holder = nullptr;
};
using RefreshRecorderPtr = std::shared_ptr<RefreshRecorder>;

// Parameters are taken by value because the coroutine body starts after the call has returned,
// when the caller's arguments may be gone. The clock moves before the error or the body is handed
// back, so a stamp taken at the end of the download includes get_takes.
asio::awaitable<std::expected<config::ByteBuffer, common::ContextError>> sub_fake_get(RefreshRecorderPtr rec,
                                                                                   std::string url,
                                                                                   common::OutboundProxyPtr proxy) {
  rec->urls.push_back(url);
  rec->proxies.push_back(std::move(proxy));
  rec->get_started = true;
  if (rec->hold_get) co_await rec->hold_get->wait();
  rec->now += rec->get_takes;
  if (rec->during_get) rec->during_get();
  if (rec->get_error) co_return std::unexpected(common::ContextError(*rec->get_error));
  config::ByteBuffer body;
  // The order matters: reserve makes the room that tail() exposes, memcpy fills it, and commit
  // then counts those bytes as content.
  body.reserve(rec->body.size() + 1);
  std::memcpy(body.tail().data(), rec->body.data(), rec->body.size());
  body.commit(rec->body.size());
  co_return body;
}

asio::awaitable<std::expected<void, std::string>> sub_fake_ech(RefreshRecorderPtr rec) {
  if (rec->ech_error) co_return std::unexpected(*rec->ech_error);
  co_return std::expected<void, std::string>{};
}

// Completes at once instead of waiting and moves the held clock by the period. The time is logged
// before that move, so passes holds the moment a pass ended, not the moment the next one starts.
asio::awaitable<void> sub_fake_sleep(RefreshRecorderPtr rec, std::chrono::seconds period) {
  rec->passes.push_back(rec->now);
  if (rec->sleeps_left == 0) {
    // Drops the fixture's own reference, so a loop that keeps none of its own finds the tunnel
    // gone at its next look.
    rec->tunnel_holder->reset();
  } else {
    --rec->sleeps_left;
  }
  rec->now += period.count();
  co_return;
}

// A coroutine, so that an injected error arrives through the same awaitable type as a real DNS
// build. The text is taken by value because the body runs later.
asio::awaitable<config::ConfigResult<config::DnsConfig>> failing_dns(std::string error) {
  co_return std::unexpected(config::ConfigError{std::move(error)});
}

// The real rebuild and DNS build (offline), with the faults a row asks for.
SubscriptionRefreshServices refresh_fakes(const RefreshRecorderPtr& rec) {
  // The callbacks capture the shared pointer by value, which keeps the recorder alive as long as
  // the services, and they read its fields when called. A field changed after this function
  // returns therefore still takes effect.
  SubscriptionRefreshServices out;
  out.sleep = [rec](std::chrono::seconds period) { return sub_fake_sleep(rec, period); };
  api::SubscriptionServices& s = out.update;
  s.now = [rec] { return rec->now; };
  s.get = [rec](std::string url, common::OutboundProxyPtr proxy) {
    return sub_fake_get(rec, std::move(url), std::move(proxy));
  };
  // The DNS build is the real one unless the row makes it fail.
  auto real_dns = config::default_runtime_build_services().build_dns_config;
  // Replaces the whole build table, so the overrides of preresolve_ech and build_parser_context
  // have to come after it.
  s.build = test::geodata_build_services([rec, real_dns](const config::DnsBuildInput& in) {
    if (rec->dns_error) return failing_dns(*rec->dns_error);
    return real_dns(in);
  });
  // The proxy list and the flag are ignored; the result depends on ech_error alone and needs no
  // lookup.
  s.build.preresolve_ech = [rec](std::vector<config::yaml::Value>&, bool) { return sub_fake_ech(rec); };
  // Saved before the member is overwritten on the next line; reading it inside the new callback
  // would make the callback call itself.
  auto real_build = s.build.build_parser_context;
  s.build.build_parser_context = [rec, real_build](const config::RawConfig& raw, config::ParserContextInputs in)
      -> std::expected<config::ParserContext, std::string> {
    // Thread and clock are recorded ahead of the faults, so a rebuild that fails still shows where
    // it ran and how long it took.
    rec->rebuild_thread = std::this_thread::get_id();
    rec->now += rec->rebuild_takes;
    if (rec->rebuild_throws) throw std::runtime_error("out of luck");
    if (rec->rebuild_error) return std::unexpected(*rec->rebuild_error);
    auto built = real_build(raw, std::move(in));
    if (built && rec->drop_group) built->registry.erase(*rec->drop_group);
    return built;
  };
  return out;
}

// Owns the recorder, the temporary directory and the tunnel for one test. The recorder refers to
// the variable tunnel_, not to one tunnel, so assigning a new tunnel keeps the link intact.
class SubscriptionRefreshTest : public test::AsyncTest {
 protected:
  SubscriptionRefreshTest() { rec_->tunnel_holder = &tunnel_; }

  // Records over `yaml`, committed to the tunnel as at start-up.
  // Where the file goes: none (--config-string), or a path.
  config::RunRecords records(std::string_view yaml = kSubRunningYaml, std::optional<std::string_view> file = "config.yaml") {
    auto raw = config::parse_raw_config(std::string(yaml));
    EXPECT_TRUE(raw.has_value()) << (raw ? "" : raw.error().message);
    auto r = test::routed_run_records(tunnel_, std::move(*raw));
    if (file) r.config_path = home_ / *file;
    return r;
  }

  // The refresh borrows home and services, so both are locals that live until run() has driven the
  // coroutine to its end. By default the due record names entry S with its stored url and no
  // download proxy.
  SubscriptionRefreshOutcome refresh(const config::RunRecords& r, DueSubscription due = {"S", kSubUrl, {}}) {
    const auto services = refresh_fakes(rec_);
    const std::optional<fs::path> home = home_.path();
    return run(refresh_subscription(std::move(due), r, home, services));
  }

  // Needs a subscription list in the document. An empty result means either that no entry has this
  // name or that the entry was never stamped.
  static std::optional<std::int64_t> stamp_of(const config::RunRecords& r, std::string_view name = "S") {
    std::shared_lock lock(r.editable->mutex);
    for (const auto& e : *r.editable->raw.subscriptions)
      if (e.name == name) return e.last_updated;
    return std::nullopt;
  }

  RefreshRecorderPtr rec_ = std::make_shared<RefreshRecorder>();
  test::TempDir home_{"vesk-subrefresh"};
  tunnel::TunnelPtr tunnel_ = tunnel::Tunnel::create();
};

// Name and url are fillers; NextDueWalksTheListInOrder overwrites the names to tell its entries
// apart.
config::RawSubscription sub_entry(std::optional<std::int64_t> last, std::optional<std::uint64_t> interval) {
  config::RawSubscription e;
  e.name = "s";
  e.url = "http://127.0.0.1:1/";
  e.last_updated = last;
  e.interval = interval;
  return e;
}

// An entry without a stamp is due. A stamped one needs an interval and is due once now - last
// reaches it: 1000 - 880 = 120 meets an interval of 120, while 1000 - 900 = 100 does not.
TEST(SubscriptionDueTest, DueRule) {
  // The two extremes make now - last too large for 64 bits in either direction. A wrapped result
  // would flip the sign and with it the answer, hence the two saturation rows.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* what;
    std::optional<std::int64_t> last;
    std::optional<std::uint64_t> interval;
    std::int64_t now;
    bool due;
  };
  // The ceiling of ten years is 3650 days of 86,400 s, or 315,360,000 s; the two rows around it
  // sit exactly on that number and one second below. A stamp ahead of the clock gives a negative
  // elapsed time, which is below even an interval of 0.
  const Case cases[] = {
      {"never refreshed", std::nullopt, std::nullopt, 0, true},
      {"never refreshed, with interval", std::nullopt, 120, 1000, true},
      {"refreshed, no interval: never again", 0, std::nullopt, kMax, false},
      {"100 s ago, interval 120", 900, 120, 1000, false},
      {"100 s ago, interval 60", 900, 60, 1000, true},
      {"exactly the interval", 880, 120, 1000, true},
      {"interval 0: every pass", 1000, 0, 1000, true},
      {"in the future: clock moved back", 2000, 60, 1000, false},
      {"in the future, interval 0", 1001, 0, 1000, false},
      {"interval above the ceiling counts as ten years", 0, 999'999'999'999ull, 315'360'000, true},
      {"one second short of the ceiling", 0, 999'999'999'999ull, 315'359'999, false},
      {"elapsed saturates high", kMin, 1, kMax, true},
      {"elapsed saturates low", kMax, 0, kMin, false},
      {"clock before 1970 reads 0", 0, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(subscription_due(sub_entry(c.last, c.interval), c.now), c.due);
  }
}

// At 1000, a has waited 100 s against 60 and is due, b has waited 100 s against 120 and is not, c
// was never stamped, and d is stamped but has no interval.
TEST(SubscriptionDueTest, NextDueWalksTheListInOrder) {
  std::vector<config::RawSubscription> list{sub_entry(900, 60), sub_entry(900, 120), sub_entry(std::nullopt, std::nullopt),
                                            sub_entry(0, std::nullopt)};
  list[0].name = "a";
  list[0].proxy = "via";
  list[1].name = "b";
  list[2].name = "c";
  list[3].name = "d";
  // Each call moves this span past the entries it has looked at, which is how the loop below makes
  // progress and ends.
  std::span<const config::RawSubscription> rest(list);
  std::vector<DueSubscription> due;
  while (auto next = next_due_subscription(rest, 1000)) due.push_back(*next);
  EXPECT_EQ(due, (std::vector<DueSubscription>{{"a", "http://127.0.0.1:1/", "via"}, {"c", "http://127.0.0.1:1/", {}}}));
  // The last entry, d, is not due but must still be consumed; otherwise a caller would look at it
  // again.
  EXPECT_TRUE(rest.empty());
}

TEST_F(SubscriptionRefreshTest, OneRowPerOutcome) {
  // The clock: the download ends at kSubClockStart + 5 (T), the rebuild takes 7 s
  // more, so a stamp of T shows it was taken before the rebuild.
  constexpr std::int64_t kT = kSubClockStart + 5;
  // With none the stamp must stay empty. Both t and download_end expect kT; download_end marks the
  // rows whose body is refused before it becomes a parsed document.
  enum class Stamp { none, t, download_end };
  struct Case {
    const char* what;
    std::function<void(RefreshRecorder&)> setup;
    std::optional<std::string> proxy;
    // Compared as a prefix, so a row can leave off a varying tail, as the write-back row does with
    // the path and system error.
    const char* line;  // "LEVEL target: message"
    SubscriptionRefreshOutcome outcome;
    Stamp stamp;
    // Empty means no backing file. A path inside a directory that does not exist makes the save
    // fail after the commit has gone through.
    std::optional<std::string_view> file = "config.yaml";
  };
  // Transient rows leave the entry unstamped, so it stays due for the next pass; Refused rows
  // stamp it, so the same bad document is not fetched again until the interval has passed. In the
  // UTF-8 row the valid text "proxies: []" plus its newline is 12 bytes long, which puts the bad
  // byte at index 12.
  const Case cases[] = {
      {"download proxy unknown", {}, "nowhere",
       "WARN vesk_app::subscription_refresh: subscription 'S': download proxy 'nowhere' is not a known proxy or group",
       SubscriptionRefreshOutcome::Transient, Stamp::none},
      {"download proxy blank", {}, "  ",
       "WARN vesk_app::subscription_refresh: subscription 'S': download proxy name is blank — expected a "
       "proxy/group name or DIRECT",
       SubscriptionRefreshOutcome::Transient, Stamp::none},
      {"HTTP error", [](RefreshRecorder& r) { r.get_error = "fetching http://127.0.0.1:1/sub: HTTP status 503"; },
       std::nullopt,
       "ERROR vesk_app::subscription_refresh: Failed to refresh subscription 'S': fetching http://127.0.0.1:1/sub: "
       "HTTP status 503",
       SubscriptionRefreshOutcome::Transient, Stamp::none},
      {"body not UTF-8", [](RefreshRecorder& r) { r.body = "proxies: []\n\xff"; }, std::nullopt,
       "ERROR vesk_app::subscription_refresh: Failed to refresh subscription 'S': subscription body is not UTF-8: "
       "invalid utf-8 sequence of 1 bytes from index 12",
       SubscriptionRefreshOutcome::Refused, Stamp::download_end},
      {"document does not parse", [](RefreshRecorder& r) { r.body = "rules: []\n"; }, std::nullopt,
       "ERROR vesk_app::subscription_refresh: Failed to refresh subscription 'S': subscription missing 'proxies' key; "
       "found keys: [\"rules\"]",
       SubscriptionRefreshOutcome::Refused, Stamp::download_end},
      {"ECH pre-resolution", [](RefreshRecorder& r) { r.ech_error = "remote-a: ech-opts need a server"; },
       std::nullopt,
       "WARN vesk_app::subscription_refresh: subscription 'S': ECH pre-resolution failed (strict mode): remote-a: "
       "ech-opts need a server; skipping refresh",
       SubscriptionRefreshOutcome::Refused, Stamp::t},
      {"entry re-pointed in flight", {}, std::nullopt,
       "INFO vesk_app::subscription_refresh: subscription 'S' removed or changed while its refresh was in flight; "
       "discarding fetched payload",
       SubscriptionRefreshOutcome::Discarded, Stamp::none},
      {"rebuild error", [](RefreshRecorder& r) { r.rebuild_error = "proxy 'remote-a': bad port"; }, std::nullopt,
       "ERROR vesk_app::subscription_refresh: Failed to rebuild after refreshing 'S': proxy 'remote-a': bad port",
       SubscriptionRefreshOutcome::Refused, Stamp::t},
      {"rebuild task failure", [](RefreshRecorder& r) { r.rebuild_throws = true; }, std::nullopt,
       "ERROR vesk_app::subscription_refresh: Failed to join rebuild task after refreshing 'S': out of luck",
       SubscriptionRefreshOutcome::Refused, Stamp::t},
      {"group missing after the rebuild", [](RefreshRecorder& r) { r.drop_group = "auto"; }, std::nullopt,
       "WARN vesk_app::subscription_refresh: subscription 'S': proxy group 'auto' failed validation; NOT committing",
       SubscriptionRefreshOutcome::Refused, Stamp::t},
      {"DNS rebuild error",
       // The running DNS names an outbound, which forces the DNS rebuild.
       [](RefreshRecorder& r) { r.dns_error = "nameserver 'x': bad"; },
       std::nullopt,
       "WARN vesk_app::subscription_refresh: subscription 'S': dns reconcile failed; NOT committing: dns config "
       "rebuild failed: nameserver 'x': bad",
       SubscriptionRefreshOutcome::Refused, Stamp::t},
      {"committed, no file", {}, std::nullopt,
       "WARN vesk_app::subscription_refresh: subscription 'S' refreshed but not persisted — no backing config file "
       "(--config-string)",
       SubscriptionRefreshOutcome::Committed, Stamp::t, std::nullopt},
      {"committed, write-back fails", {}, std::nullopt,
       "WARN vesk_app::subscription_refresh: auto-save after refreshing 'S' failed: failed to write config file ",
       SubscriptionRefreshOutcome::Committed, Stamp::t, "no-such-dir/config.yaml"},
      {"committed and saved", {}, std::nullopt,
       "INFO vesk_app::subscription_refresh: Subscription 'S' refreshed successfully",
       SubscriptionRefreshOutcome::Committed, Stamp::t},
  };
  const std::string dns_running = std::string(kSubRunningYaml) +
                                  "dns: {enable: true, listen: '', nameserver: ['udp://127.0.0.1:1#local']}\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    *rec_ = RefreshRecorder{};
    // The fresh recorder has just cleared this pointer.
    rec_->tunnel_holder = &tunnel_;
    rec_->get_takes = 5;
    rec_->rebuild_takes = 7;
    // Runs after the common timings are set, so a row could override them.
    if (c.setup) c.setup(*rec_);
    const bool dns_row = rec_->dns_error.has_value();
    auto r = records(dns_row ? std::string_view(dns_running) : std::string_view(kSubRunningYaml), c.file);
    // The directory is shared by the rows, and a file saved by an earlier one would upset the
    // existence check below. Removing a missing file is not an error.
    fs::remove(home_ / "config.yaml");
    // The edit lands inside the download, after the refresh was given its due record and before it
    // looks at the stored entry again. It takes the document's mutex exclusively, so the refresh
    // must not hold that mutex across the download.
    if (c.outcome == SubscriptionRefreshOutcome::Discarded)
      rec_->during_get = [doc = r.editable] {
        std::unique_lock lock(doc->mutex);
        doc->raw.subscriptions->front().url = "http://127.0.0.1:1/elsewhere";
      };
    // Kept to compare identity: a commit installs another routing object, while a failed refresh
    // must leave this very one in place.
    const auto routing = tunnel_->current_routing();
    config::RawConfig before;
    {
      std::shared_lock lock(r.editable->mutex);
      before = r.editable->raw;
    }

    // Debug level is needed because the line with the merged totals is logged at DEBUG.
    test::LogCapture logs("debug");
    const auto outcome = refresh(r, DueSubscription{"S", kSubUrl, c.proxy});
    EXPECT_EQ(outcome, c.outcome);
    const auto events = logs.events();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const std::string& e) { return e.starts_with(c.line); }))
        << fmt::format("{}", fmt::join(events, "\n"));
    // Checked on every row, since success and error messages alike could carry the subscription
    // url.
    EXPECT_EQ(logs.contains("secret"), false);

    std::optional<std::int64_t> want;
    if (c.stamp == Stamp::t) want = kT;
    if (c.stamp == Stamp::download_end) want = kT;
    // Discarded rows are left to EditsWhileTheDownloadIsHeld, which checks that their entry stays
    // unstamped.
    if (c.outcome != SubscriptionRefreshOutcome::Discarded) {
      EXPECT_EQ(stamp_of(r), want);
    }

    const bool committed = c.outcome == SubscriptionRefreshOutcome::Committed;
    // Both comparisons work in both directions: a commit must change the routing, and anything
    // else must not.
    EXPECT_EQ(tunnel_->current_routing() != routing, committed);
    EXPECT_EQ(tunnel_->current_routing()->registry->contains("remote-a"), committed);
    config::RawConfig after;
    {
      std::shared_lock lock(r.editable->mutex);
      after = r.editable->raw;
    }
    if (!committed) {
      // Only the stamp (or the in-flight edit) differs.
      after.subscriptions = before.subscriptions;
      EXPECT_TRUE(after == before);
    } else {
      // Each total is one item from the running config plus one from the download: local and
      // remote-a, pick and auto, MATCH and DOMAIN.
      EXPECT_TRUE(logs.contains("DEBUG vesk_app::subscription_refresh: subscription 'S': committed 2 proxies / 2 "
                                "groups / 2 rules (merged totals)"));
      // Lists what the download contributed, without the proxy local, which came from the running
      // config.
      EXPECT_EQ(after.subscriptions->front().applied_proxies, std::vector<std::string>{"remote-a"});
      // Written back only to a writable path, and then exactly what runs.
      const bool written = c.file == std::optional<std::string_view>("config.yaml");
      // ASSERT, so the file is not read when it is missing; a failure here also ends the remaining
      // rows.
      ASSERT_EQ(fs::exists(home_ / "config.yaml"), written);
      if (written) {
        std::ifstream in(home_ / "config.yaml");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The copy in after was taken once the refresh had finished, so the saved text must
        // include the new stamp and the applied proxy names.
        EXPECT_EQ(text, *config::raw_config_to_yaml(after));
        EXPECT_TRUE(logs.contains(fmt::format("INFO vesk_config: Config saved to {}", (home_ / "config.yaml").string())));
      }
    }
    // Rows that fail before the rebuild leave the default id and are skipped. Where a rebuild ran,
    // it must have been off the thread that drives the io_context.
    if (rec_->rebuild_thread != std::thread::id{}) {
      EXPECT_NE(rec_->rebuild_thread, std::this_thread::get_id());
    }
    // Without a new tunnel the next row would start with routing committed by this one, and
    // remote-a could already be registered.
    tunnel_ = tunnel::Tunnel::create();
  }
}

// An edit of the stored document under the configuration lock, as the
// control API makes one.
asio::awaitable<void> locked_edit(config::EditableRawConfigPtr doc, std::function<void(config::RawConfig&)> edit,
                                  bool* done) {
  // The configuration lock is taken first and the document's mutex second. The guard lives to the
  // end of the coroutine, while the mutex is released by the inner block and is never held across
  // a co_await.
  auto lock_op = config::config_update_lock().lock();
  auto guard = co_await std::move(lock_op);
  {
    std::unique_lock lock(doc->mutex);
    edit(doc->raw);
  }
  *done = true;
}

TEST_F(SubscriptionRefreshTest, EditsWhileTheDownloadIsHeld) {
  // The download is held open; an edit takes the configuration lock and
  // completes meanwhile. Removing or re-pointing the subscription discards
  // the payload (nothing stamped); any other edit survives the commit.
  struct Case {
    const char* what;
    std::function<void(config::RawConfig&)> edit;
    SubscriptionRefreshOutcome outcome;
  };
  const Case cases[] = {
      {"removed", [](config::RawConfig& raw) { raw.subscriptions.reset(); }, SubscriptionRefreshOutcome::Discarded},
      {"re-pointed",
       [](config::RawConfig& raw) { raw.subscriptions->front().url = "http://127.0.0.1:1/other"; },
       SubscriptionRefreshOutcome::Discarded},
      {"renamed", [](config::RawConfig& raw) { raw.subscriptions->front().name = "T"; },
       SubscriptionRefreshOutcome::Discarded},
      {"a rule added", [](config::RawConfig& raw) { raw.rules->push_back("DOMAIN,kept.example,DIRECT"); },
       SubscriptionRefreshOutcome::Committed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    *rec_ = RefreshRecorder{};
    rec_->tunnel_holder = &tunnel_;
    // Has to be in place before the refresh is spawned, because the fake looks at it once, on
    // entry.
    rec_->hold_get = std::make_shared<common::Event>();
    auto r = records();
    // run_one waits for the blocking pool instead of finding no work.
    io_.restart();
    auto work = asio::make_work_guard(io_);
    std::optional<SubscriptionRefreshOutcome> outcome;
    const auto services = refresh_fakes(rec_);  // borrowed by the refresh
    const std::optional<fs::path> home = home_.path();
    // The handler writes to outcome by reference, so outcome must outlive the pumping below. An
    // exception from the refresh is rethrown out of run_one and fails the test instead of leaving
    // the loop waiting.
    asio::co_spawn(
        io_, refresh_subscription(DueSubscription{"S", kSubUrl, {}}, r, home, services),
        [&](std::exception_ptr e, SubscriptionRefreshOutcome o) {
          if (e) std::rethrow_exception(e);
          outcome = o;
        });
    while (!rec_->get_started && !outcome) io_.run_one();
    // An outcome at this point would mean that the refresh ended without reaching the held
    // download.
    ASSERT_FALSE(outcome.has_value());
    bool edited = false;
    // This can finish only if the waiting refresh does not hold the configuration lock, which is
    // the point of the test.
    run(locked_edit(r.editable, c.edit, &edited));
    EXPECT_TRUE(edited);
    EXPECT_FALSE(outcome.has_value());
    // Releases the download; the refresh now has to notice the edit made in the meantime.
    rec_->hold_get->set();
    while (!outcome) io_.run_one();
    EXPECT_EQ(*outcome, c.outcome);
    work.reset();
    std::shared_lock lock(r.editable->mutex);
    const config::RawConfig& raw = r.editable->raw;
    if (c.outcome == SubscriptionRefreshOutcome::Committed) {
      EXPECT_NE(std::find(raw.rules->begin(), raw.rules->end(), "DOMAIN,kept.example,DIRECT"), raw.rules->end());
      // Neither get_takes nor rebuild_takes is set here, so the clock never leaves its start
      // value.
      EXPECT_EQ(raw.subscriptions->front().last_updated, kSubClockStart);
    } else if (raw.subscriptions) {
      // The re-pointed and renamed rows keep their entry, which must carry no stamp. The removed
      // row has no list left to look at.
      EXPECT_FALSE(raw.subscriptions->front().last_updated.has_value());
    }
    lock.unlock();
    tunnel_ = tunnel::Tunnel::create();
  }
}

TEST_F(SubscriptionRefreshTest, RepeatedCommitsKeepOneHealthCheckPerGroup) {
  auto r = records();
  for (int i = 0; i < 3; ++i) {
    // The document ends inside its rules list, so the added line becomes its second rule and makes
    // each round's payload different.
    rec_->body = std::string(kSubDocumentYaml) + fmt::format("  - DOMAIN,round-{}.example,DIRECT\n", i);
    EXPECT_EQ(refresh(r), SubscriptionRefreshOutcome::Committed);
  }
  // The url-test group's loop was started by the first commit and kept by
  // the two after it (its health-check settings unchanged).
  EXPECT_EQ(tunnel_->health_tasks().names(), std::vector<std::string>{"auto"});
  EXPECT_EQ(tunnel_->health_tasks().spawned(), 1u);
  // Each commit replaced the previous one's rules.
  std::shared_lock lock(r.editable->mutex);
  // The downloaded rules go in front of the running ones: MATCH accepts everything, so a rule
  // placed after it would never be reached. The rules of rounds 0 and 1 are gone.
  EXPECT_EQ(*r.editable->raw.rules,
            (std::vector<std::string>{"DOMAIN,blocked.example,REJECT", "DOMAIN,round-2.example,DIRECT", "MATCH,pick"}));
}

TEST_F(SubscriptionRefreshTest, LoopPassesAndRetries) {
  // Three passes, then the tunnel is gone. A transient failure is tried
  // every pass; a defective document and a success wait for the interval.
  struct Case {
    const char* what;
    std::function<void(RefreshRecorder&)> setup;
    std::size_t fetches;
  };
  // A refused document and a success both stamp the entry. The next pass comes 60 s later, far
  // short of the interval of 3600, so those rows fetch once, while the unreachable row stays
  // unstamped and fetches on all three passes.
  const Case cases[] = {
      {"unreachable", [](RefreshRecorder& r) { r.get_error = "connect: Connection refused"; }, 3},
      {"not UTF-8", [](RefreshRecorder& r) { r.body = "\xfe"; }, 1},
      {"committed", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    *rec_ = RefreshRecorder{};
    rec_->tunnel_holder = &tunnel_;
    rec_->get_takes = 3;
    // Two counted sleeps plus the one that drops the tunnel make three passes.
    rec_->sleeps_left = 2;
    if (c.setup) c.setup(*rec_);
    auto r = records();
    test::LogCapture logs("info");
    // The loop alone holds the records; the tunnel only through tunnel_.
    auto loop_records = r;
    // Follows the copy, so that the loop is handed a tunnel to watch. If r kept its reference, the
    // tunnel would survive the reset in sub_fake_sleep and the loop would run on.
    r.tunnel.reset();
    run(subscription_refresh_loop(std::move(loop_records), refresh_fakes(rec_)));
    EXPECT_EQ(rec_->urls.size(), c.fetches);
    // ASSERT, because the checks below index into passes.
    ASSERT_EQ(rec_->passes.size(), 3u);
    // The first pass at once; each next one 60 s after the last ended.
    EXPECT_EQ(rec_->passes[0], kSubClockStart + 3);
    // A pass that fetches adds the 3 s download to the 60 s sleep. The unreachable row thus logs
    // start + 3 and then start + 66; the others log start + 3 and then start + 63.
    EXPECT_EQ(rec_->passes[1], rec_->passes[0] + 60 + (c.fetches == 3 ? 3 : 0));
    EXPECT_TRUE(logs.contains("INFO vesk_app::subscription_refresh: tunnel dropped; stopping subscription refresh loop"));
    tunnel_ = tunnel::Tunnel::create();
  }
}

}  // namespace
}  // namespace vesk::app
