/*
 * Works out which rule databases are absent from disk and fetches one of them per call.
 * missing_geodata_downloads only builds a list; its entries carry the url and path that
 * download_geodata_file takes. That coroutine sweeps, fetches and writes strictly in this order,
 * with the file work handed to spawn_blocking and the fetch left to an exchangeable callable.
 * Failed fetches and writes come back as text, while an abort during the write leaves as an
 * exception.
 */
#include "config/geodata_download.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/async/blocking.hpp"
#include "common/async/exception_info.hpp"
#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/redact_url.hpp"
#include "common/config_dir.hpp"
#include "rules/geosite_loader.hpp"

namespace vesk::config {
namespace {

// The error_code overload keeps this from throwing. A path that cannot be examined gives false, so
// it counts as missing and its database is listed for download.
bool geodata_download_file_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// Stops at the first line the predicate accepts. No lines gives false, so with empty rule texts
// only the nameserver policy can still ask for a database.
bool any_referenced(std::span<const std::string_view> lines, bool (*references)(std::string_view)) {
  for (const std::string_view line : lines)
    if (references(line)) return true;
  return false;
}

constexpr std::string_view kGeodataDownloadTarget = "vesk_config::geodata";

// Creates the folder and writes the body through a temporary. Blocking.
std::expected<void, std::string> store_download(const std::filesystem::path& target, const ByteBuffer& body) {
  std::error_code ec;
  // A bare name such as "geosite.dat" has an empty parent, so there is no folder to create. A
  // folder that already exists is not an error.
  if (const std::filesystem::path dir = target.parent_path(); !dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(common::IoError::from_error_code(ec).message());
  }
  auto w = common::write_file_atomic_steps(target, std::span<const std::uint8_t>(body.data(), body.size()));
  if (w) return {};
  // A failed rename involves two files, so its text names both; the other steps pass on the plain
  // error message.
  if (w.error().step == common::AtomicWriteError::Step::Rename)
    return std::unexpected(fmt::format("atomic rename {} → {}: {}", w.error().temp.string(), target.string(),
                                       w.error().error.message()));
  return std::unexpected(w.error().error.message());
}

}  // namespace

std::filesystem::path default_geosite_path() { return common::resolve_config_dir() / "geosite.dat"; }

// Nothing here filters on the address: a missing database is listed even when its url is empty,
// and the caller has to deal with that.
std::vector<GeodataDownload> missing_geodata_downloads(const RawConfig& raw, const GeoDataConfig& geodata,
                                                       std::span<const std::string_view> rule_texts) {
  std::vector<GeodataDownload> out;
  if (any_referenced(rule_texts, rule_references_geoip)) {
    std::filesystem::path p = geodata.mmdb_path.value_or(default_country_mmdb_path());
    if (!geodata_download_file_exists(p)) out.push_back({geodata.mmdb_url, std::move(p), "mmdb"});
  }
  if (any_referenced(rule_texts, rule_references_asn)) {
    std::filesystem::path p = geodata.asn_path.value_or(default_asn_mmdb_path());
    if (!geodata_download_file_exists(p)) out.push_back({geodata.asn_url, std::move(p), "asn"});
  }
  // Geosite has a second trigger: a nameserver policy alone makes the file necessary, even when no
  // rule mentions it.
  if (any_referenced(rule_texts, rule_references_geosite) || nameserver_policy_uses_geosite(raw)) {
    // A configured path is the only place looked at, so a copy on a search path does not count
    // then.
    if (geodata.geosite_path) {
      if (!geodata_download_file_exists(*geodata.geosite_path)) out.push_back({geodata.geosite_url, *geodata.geosite_path, "geosite"});
    } else {
      const auto candidates = rules::geosite_search_paths();
      // One existing candidate is enough to skip the download. If none exists, or the list is
      // empty, the file goes to the default path.
      if (std::none_of(candidates.begin(), candidates.end(), geodata_download_file_exists))
        out.push_back({geodata.geosite_url, default_geosite_path(), "geosite"});
    }
  }
  return out;
}

boost::asio::awaitable<std::expected<void, std::string>> download_geodata_file(std::string url,
                                                                             std::filesystem::path target,
                                                                             common::OutboundProxyPtr proxy,
                                                                             GeodataHttpGet get) {
  // Left-overs of crashed writers of this target; errors do not matter.
  auto sweep = [target] { common::remove_stale_temp_siblings(target); };
  auto swept = common::spawn_blocking(std::move(sweep));
  // Awaited before the fetch, so the sweep is over by the time store_download makes its own
  // temporary beside the same target.
  co_await std::move(swept);

  // Must be taken before url is moved into the fetch; the log line and the fetch error both need
  // it.
  const std::string shown = common::redact_url(url);
  if (proxy)
    VESK_INFO(kGeodataDownloadTarget, "auto-update: downloading {} from {} via proxy '{}'", target.string(), shown,
              proxy->name());
  else
    VESK_INFO(kGeodataDownloadTarget, "auto-update: downloading {} from {}", target.string(), shown);

  // The callable is a by-value parameter and stays in this coroutine's frame, so whatever its
  // closure holds outlives the fetch awaited below.
  auto fetch = get(std::move(url), std::move(proxy));
  auto body = co_await std::move(fetch);
  if (!body) co_return std::unexpected(fmt::format("fetching {}: {}", shown, body.error().chain()));
  // Read before the bytes are moved into the write closure, because the closing log line reports
  // it.
  const std::size_t size = body->size();

  // The closure owns the bytes, moved rather than copied, for the time it runs on the blocking
  // pool. The target is copied since it is logged afterwards.
  auto write = [target, bytes = std::move(*body)] { return store_download(target, bytes); };
  // A default-constructed value means success, and it stays that way when the await throws. That
  // is why failure has to be tested before stored.
  std::expected<void, std::string> stored;
  std::exception_ptr failure;
  try {
    // Named, not a temporary of the co_await expression (see spawn_blocking).
    auto op = common::spawn_blocking(std::move(write));
    stored = co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
  // An abort goes on as an exception, so the caller can tell a cancelled run from a failed
  // download. Other exceptions become a fixed text without their own message.
  if (failure && common::is_operation_aborted(failure)) std::rethrow_exception(failure);
  if (failure) co_return std::unexpected(std::string("background task failed"));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  VESK_INFO(kGeodataDownloadTarget, "auto-update: {} updated ({} bytes)", target.string(), size);
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> download_geodata_file(std::string url,
                                                                             std::filesystem::path target,
                                                                             common::OutboundProxyPtr proxy,
                                                                             HttpGetOptions options) {
  GeodataHttpGet get = [options = std::move(options)](std::string u, common::OutboundProxyPtr via) {
    return http_get(std::move(u), {}, std::move(via), options);
  };
  // The last argument is a GeodataHttpGet, so this picks the overload above and does not call
  // itself.
  auto op = download_geodata_file(std::move(url), std::move(target), std::move(proxy), std::move(get));
  co_return co_await std::move(op);
}

}  // namespace vesk::config
