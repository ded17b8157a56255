/*
 * Gets the payload bytes of an http rule provider from its cache file or by a blocking download,
 * and updates the cache file after a download. fetch_rule_provider_payload chooses the source: an
 * existing cache first when the caller prefers it or offline mode is on, otherwise a download,
 * with the cache as fallback. The download runs as a coroutine on an io_context in a thread of its
 * own, and its outcome is left in two variables of the joining caller, one for a result and one
 * for an exception.
 */
#include "config/rule_provider_fetch.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "common/async/exception_info.hpp"
#include "common/atomic_file.hpp"
#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/read_file_bounded.hpp"
#include "common/redact_url.hpp"
#include "config/test_mode.hpp"

namespace vesk::config {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using common::ContextError;

constexpr std::string_view kRuleProviderFetchLogTarget = "vesk_config::rule_provider";

using Download = std::expected<ByteBuffer, ContextError>;

bool rule_provider_fetch_file_exists(const fs::path& p) {
  // The error_code overload reports trouble without throwing; a failed check counts as no file.
  std::error_code ec;
  return fs::exists(p, ec);
}

std::expected<RulePayload, ContextError> read_cache(const fs::path& path) {
  common::remove_stale_temp_siblings(path);
  auto bytes = read_rule_payload_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()).context(fmt::format("reading cached provider {}", path.string())));
  return bytes;
}

// run_download: the fetch thread's body. It owns its one-thread runtime
// from start to end; `out` and `panic` belong to the joining caller.
void run_download(const PayloadGetter& get, const std::string& url, const std::vector<HttpHeader>& headers,
                  const common::OutboundProxyPtr& proxy, std::optional<Download>& out, std::exception_ptr& panic) {
  std::optional<asio::io_context> io;
  // Failure to set up the io_context is reported as an ordinary error in out; exceptions after
  // this go to panic and get a different message.
  try {
    io.emplace(1);
  } catch (const std::exception& e) {
    out.emplace(std::unexpected(ContextError(e.what()).context(
        "cannot build the temporary runtime for the rule-provider fetch")));
    return;
  }
  try {
    // The completion handler runs inside io->run() on this same thread, and the caller reads out
    // and panic only after the join, so no lock is needed. run() returns once the coroutine has
    // finished and no work is left.
    asio::co_spawn(*io, get(url, headers, proxy), [&](std::exception_ptr e, Download result) {
      if (e) {
        panic = e;
      } else {
        out.emplace(std::move(result));
      }
    });
    io->run();
  } catch (...) {
    panic = std::current_exception();
  }
}

std::expected<RulePayload, ContextError> download_on_own_thread(const std::string& url,
                                                                std::span<const HttpHeader> headers,
                                                                const common::OutboundProxyPtr& proxy,
                                                                const RuleFetchEnv& env) {
  const HttpGetOptions http = env.http;
  const PayloadGetter get = env.get ? env.get
                                    : PayloadGetter([http](std::string u, std::vector<HttpHeader> h,
                                                           common::OutboundProxyPtr p) {
                                        return http_get(std::move(u), std::move(h), std::move(p), http);
                                      });
  const std::vector<HttpHeader> header_list(headers.begin(), headers.end());
  std::optional<Download> out;
  std::exception_ptr panic;
  // The body captures locals by reference, so no path may leave this function between starting the
  // thread and joining it. The start_thread hook must return a joinable thread, as join throws
  // otherwise.
  std::function<void()> body = [&] { run_download(get, url, header_list, proxy, out, panic); };
  std::thread thread;
  try {
    thread = env.start_thread ? env.start_thread(std::move(body)) : std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return std::unexpected(ContextError(fmt::format("cannot start rule-provider fetch thread: {}", e.what())));
  }
  thread.join();

  // Neither value being set counts as a panic too. A failed io_context setup has filled out, so it
  // passes here and is returned as its own error below.
  if (panic || !out) {
    return std::unexpected(ContextError(fmt::format("rule-provider HTTP fetch thread panicked while fetching {}: {}",
                                                    common::redact_url(url),
                                                    panic ? common::exception_text(panic, "unknown panic") : "unknown panic")));
  }
  if (!*out) return std::unexpected(std::move(out->error()));
  const auto span = (*out)->span();
  return RulePayload(span.begin(), span.end());
}

}  // namespace

std::expected<RulePayload, ContextError> read_rule_payload_file(const fs::path& path) {
  auto bytes = common::read_file_bounded(path, kMaxRulePayloadFileBytes);
  if (!bytes) return std::unexpected(ContextError(bytes.error().message()));
  return std::move(*bytes);
}

bool write_rule_provider_cache(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // A bare file name has an empty parent and needs no directory.
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      VESK_WARN(kRuleProviderFetchLogTarget, "rule-provider cache: failed to create {}: {}", parent.string(),
                common::IoError::from_error_code(ec).message());
      return false;
    }
  }
  if (auto r = common::write_file_atomic(path, bytes); !r) {
    VESK_WARN(kRuleProviderFetchLogTarget, "rule-provider cache: failed to write {}: {}", path.string(), r.error().message());
    return false;
  }
  VESK_DEBUG(kRuleProviderFetchLogTarget, "rule-provider cache updated: {}", path.string());
  return true;
}

std::expected<RulePayload, ContextError> fetch_rule_provider_payload(const std::string& url,
                                                                     const std::optional<fs::path>& cache_path,
                                                                     const common::OutboundProxyPtr& proxy,
                                                                     bool prefer_cache,
                                                                     std::span<const HttpHeader> headers,
                                                                     const RuleFetchEnv& env) {
  // An explicit env.offline, true or false, wins over the global test mode.
  const bool offline = env.offline.value_or(config_test_mode());
  const bool have_cache = cache_path && rule_provider_fetch_file_exists(*cache_path);
  // The outcome of this read is final: if it fails, the error goes to the caller and no download
  // follows.
  if (have_cache && (prefer_cache || offline)) {
    VESK_DEBUG(kRuleProviderFetchLogTarget, "rule-provider cache hit: {}", cache_path->string());
    return read_cache(*cache_path);
  }
  if (offline)
    return std::unexpected(ContextError(
        fmt::format("offline validation: no cached payload for rule provider {}", common::redact_url(url))));

  auto downloaded = download_on_own_thread(url, headers, proxy, env);
  if (downloaded) {
    // A failed cache write is logged and otherwise ignored; the downloaded bytes are returned
    // either way.
    if (cache_path) (void)write_rule_provider_cache(*cache_path, *downloaded);
    return downloaded;
  }
  // The cache may have appeared since the check above (another writer).
  if (!cache_path || !rule_provider_fetch_file_exists(*cache_path)) return downloaded;
  VESK_WARN(kRuleProviderFetchLogTarget, "rule-provider fetch failed ({}); falling back to cache {}", downloaded.error().message(),
            cache_path->string());
  // The caller now gets the result of the cache read; the download error survives only in the
  // warning above.
  return read_cache(*cache_path);
}

}  // namespace vesk::config
