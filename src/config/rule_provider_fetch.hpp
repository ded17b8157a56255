// Rule-provider payloads from HTTP sources: a download on a dedicated
// thread with its own one-thread runtime (the build that asks blocks a
// blocking-pool thread, never the shared runtime), an on-disk cache that
// each success replaces atomically, and a fall back to that cache when the
// download fails.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/context_error.hpp"
#include "common/outbound/outbound.hpp"
#include "config/internal_http/byte_buffer.hpp"
#include "config/internal_http/http_get.hpp"
#include "config/internal_http/http_request.hpp"

namespace vesk::config {

// A provider file or cache file larger than any download may be (the
// download client's body cap) is refused rather than read whole.
inline constexpr std::size_t kMaxRulePayloadFileBytes = 268'435'456;

using RulePayload = std::vector<std::uint8_t>;

// PayloadGetter: the download the fetch thread runs (http_get by default).
using PayloadGetter = std::function<boost::asio::awaitable<std::expected<ByteBuffer, common::ContextError>>(
    std::string url, std::vector<HttpHeader> headers, common::OutboundProxyPtr proxy)>;
// ThreadStarter: starts the fetch thread (std::thread by default); throws
// std::system_error when it cannot.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

// RuleFetchEnv: how fetches run. The defaults are production's; tests
// replace the pieces they need to steer.
struct RuleFetchEnv {
  // Offline validation (read caches only, never download); empty: the
  // process-wide configuration-test flag.
  std::optional<bool> offline;
  PayloadGetter get;
  ThreadStarter start_thread;
  HttpGetOptions http;
};

// read_rule_payload_file reads a provider or cache file whole (at most
// kMaxRulePayloadFileBytes); the error is the I/O error's text. Blocking.
std::expected<RulePayload, common::ContextError> read_rule_payload_file(const std::filesystem::path& path);

// write_rule_provider_cache replaces the cache file with `bytes` through the
// atomic write (exclusive 0600 temporary sibling, fsync, rename, directory
// fsync), creating missing parent directories first. Failures are logged as
// warnings ("rule-provider cache: failed to create {}: {}", "...failed to
// write {}: {}") and give false; success logs a debug line and gives true.
bool write_rule_provider_cache(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// fetch_rule_provider_payload returns the payload of `url`:
// - from the cache file when it exists and `prefer_cache` is set or the
//   process validates offline ("reading cached provider {}" on failure);
// - offline without a cache: "offline validation: no cached payload for
//   rule provider {}";
// - otherwise downloaded on a new thread, which this call joins (blocking).
//   A thread that cannot start gives "cannot start rule-provider fetch
//   thread: {}"; an exception in it "rule-provider HTTP fetch thread panicked
//   while fetching {}: {}". A download writes the cache; a failed one falls
//   back to an existing cache file with a warning.
// URLs in texts lose userinfo and query. Call it off the shared runtime.
std::expected<RulePayload, common::ContextError> fetch_rule_provider_payload(
    const std::string& url, const std::optional<std::filesystem::path>& cache_path,
    const common::OutboundProxyPtr& proxy, bool prefer_cache, std::span<const HttpHeader> headers,
    const RuleFetchEnv& env = {});

}  // namespace vesk::config
