#include "config/rule_provider_fetch.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "config/rule_provider_build.hpp"
#include "raw_config_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vesk::config {
namespace {

namespace fs = std::filesystem;
using common::ContextError;

constexpr const char* kUrl = "http://user:pw@files.test/list?token=s3cret";
constexpr const char* kShownUrl = "http://files.test/list";

enum class Outcome { Body, Fails, Throws, ThrowsOther };

boost::asio::awaitable<std::expected<ByteBuffer, ContextError>> download(Outcome outcome, std::thread::id* ran_on) {
  *ran_on = std::this_thread::get_id();
  if (outcome == Outcome::Throws) throw std::runtime_error("kaboom");
  if (outcome == Outcome::ThrowsOther) throw 7;
  if (outcome == Outcome::Fails) co_return std::unexpected(ContextError("connect failed").context("boom"));
  ByteBuffer b;
  b.reserve(4);
  std::memcpy(b.tail().data(), "new\n", 4);
  b.commit(4);
  co_return b;
}

std::string text_of(const std::expected<RulePayload, ContextError>& r) {
  return r ? std::string(r->begin(), r->end()) : "error: " + r.error().chain();
}

class RuleProviderFetch : public ::testing::Test {
 protected:
  test::TempDir tmp{"vesk-rp-fetch"};
  fs::path cache = fs::canonical(tmp.path()) / "rule-providers" / "p.yaml";
  int calls = 0;
  std::thread::id ran_on;

  RuleFetchEnv env(Outcome outcome, bool offline = false) {
    RuleFetchEnv e;
    e.offline = offline;
    e.get = [this, outcome](std::string, std::vector<HttpHeader>, common::OutboundProxyPtr) {
      ++calls;
      return download(outcome, &ran_on);
    };
    return e;
  }
  void seed_cache() {
    fs::create_directories(cache.parent_path());
    std::ofstream(cache) << "old\n";
  }
  std::string cache_text() const {
    std::ifstream f(cache);
    return f ? std::string(std::istreambuf_iterator<char>(f), {}) : "absent";
  }
  std::vector<std::string> events(const test::LogCapture& log) const {
    std::vector<std::string> out;
    for (auto e : log.events()) {
      if (auto at = e.find(cache.string()); at != std::string::npos) e.replace(at, cache.string().size(), "CACHE");
      out.push_back(e);
    }
    return out;
  }
};

TEST_F(RuleProviderFetch, CacheTable) {
  const std::string kDebug = "DEBUG vesk_config::rule_provider: ";
  const std::string kWarn = "WARN vesk_config::rule_provider: ";
  const struct {
    const char* name;
    bool cached;
    bool use_cache_path;
    bool prefer_cache;
    bool offline;
    Outcome outcome;
    std::string want;  // the payload, or "error: " and the chain
    int downloads;
    std::string cache_after;
    std::vector<std::string> events;
  } cases[] = {
      {"hit, preferred", true, true, true, false, Outcome::Body, "old\n", 0, "old\n",
       {kDebug + "rule-provider cache hit: CACHE"}},
      {"hit, offline validation", true, true, false, true, Outcome::Body, "old\n", 0, "old\n",
       {kDebug + "rule-provider cache hit: CACHE"}},
      {"offline without cache", false, true, true, true, Outcome::Body,
       std::string("error: offline validation: no cached payload for rule provider ") + kShownUrl, 0, "absent", {}},
      {"miss downloads and caches", false, true, true, false, Outcome::Body, "new\n", 1, "new\n",
       {kDebug + "rule-provider cache updated: CACHE"}},
      {"not preferred downloads over the cache", true, true, false, false, Outcome::Body, "new\n", 1, "new\n",
       {kDebug + "rule-provider cache updated: CACHE"}},
      {"failure falls back to the cache", true, true, false, false, Outcome::Fails, "old\n", 1, "old\n",
       {kWarn + "rule-provider fetch failed (boom); falling back to cache CACHE"}},
      {"failure without cache file", false, true, false, false, Outcome::Fails, "error: boom: connect failed", 1,
       "absent", {}},
      {"failure without cache path", false, false, false, false, Outcome::Fails, "error: boom: connect failed", 1,
       "absent", {}},
      {"exception in the thread", false, true, false, false, Outcome::Throws,
       std::string("error: rule-provider HTTP fetch thread panicked while fetching ") + kShownUrl + ": kaboom", 1,
       "absent", {}},
      {"exception without text", true, true, false, false, Outcome::ThrowsOther, "old\n", 1, "old\n",
       {kWarn + "rule-provider fetch failed (rule-provider HTTP fetch thread panicked while fetching " + kShownUrl +
        ": unknown panic); falling back to cache CACHE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache.parent_path());
    if (c.cached) seed_cache();
    calls = 0;
    test::LogCapture log("debug");
    const auto path = c.use_cache_path ? std::optional(cache) : std::nullopt;
    const auto r = fetch_rule_provider_payload(kUrl, path, nullptr, c.prefer_cache, {}, env(c.outcome, c.offline));
    EXPECT_EQ(text_of(r), c.want);
    EXPECT_EQ(calls, c.downloads);
    EXPECT_EQ(cache_text(), c.cache_after);
    EXPECT_EQ(events(log), c.events);
  }
}

TEST_F(RuleProviderFetch, DownloadRunsOnItsOwnThread) {
  ASSERT_EQ(text_of(fetch_rule_provider_payload(kUrl, std::nullopt, nullptr, false, {}, env(Outcome::Body))),
            "new\n");
  EXPECT_NE(ran_on, std::thread::id{});
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST_F(RuleProviderFetch, ThreadThatCannotStartLeavesTheProviderEmpty) {
  RuleFetchEnv e = env(Outcome::Body);
  e.start_thread = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
  };
  const auto r = fetch_rule_provider_payload(kUrl, std::nullopt, nullptr, false, {}, e);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().chain().starts_with("cannot start rule-provider fetch thread: thread: "))
      << r.error().chain();
  EXPECT_EQ(calls, 0);

  RuleProviderBuildContext ctx;
  ctx.strict = true;
  ctx.fetch = e;
  test::LogCapture log("warn");
  auto built = build_rule_provider(
      parse_ok("rule-providers:\n  h: {type: http, behavior: domain, url: 'http://h/x'}\n").rule_providers.value(),
      ctx);
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_TRUE(built->at("h")->is_empty());
  ASSERT_EQ(log.events().size(), 1u);
  EXPECT_TRUE(log.events()[0].starts_with(
      "WARN vesk_config::rule_provider: rule-provider 'h': payload unavailable, starting empty: cannot start "
      "rule-provider fetch thread: "));
}

TEST_F(RuleProviderFetch, CacheWriteFailuresAreOnlyLogged) {
  fs::create_directories(cache.parent_path().parent_path());
  std::ofstream(cache.parent_path()) << "a file where the directory should be";
  test::LogCapture log("warn");
  EXPECT_EQ(text_of(fetch_rule_provider_payload(kUrl, cache, nullptr, false, {}, env(Outcome::Body))), "new\n");
  ASSERT_EQ(log.events().size(), 1u);
  EXPECT_TRUE(log.events()[0].starts_with("WARN vesk_config::rule_provider: rule-provider cache: failed to create " +
                                          cache.parent_path().string() + ": "))
      << log.events()[0];

  fs::remove(cache.parent_path());
  fs::create_directories(cache);  // the target is a directory: the rename fails
  const RulePayload bytes{'x'};
  EXPECT_FALSE(write_rule_provider_cache(cache, bytes));
  EXPECT_TRUE(log.contains("rule-provider cache: failed to write " + cache.string() + ": "));
  // No temporary is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(cache.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(RuleProviderFetch, ConcurrentWritersNeverShareATemporary) {
  std::vector<std::thread> writers;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      const RulePayload body(1000, static_cast<std::uint8_t>('a' + t));
      for (int i = 0; i < 25; ++i) ok += write_rule_provider_cache(cache, body) ? 1 : 0;
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(ok.load(), 100);
  // One whole body from one writer, never a mixture.
  const std::string last = cache_text();
  ASSERT_EQ(last.size(), 1000u);
  EXPECT_EQ(last, std::string(1000, last[0]));
}

}  // namespace
}  // namespace vesk::config
