#include "config/geodata_download.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/async/blocking.hpp"
#include "common/atomic_file.hpp"
#include "common/config_dir.hpp"
#include "rules/geosite_loader.hpp"

namespace vesk::config {
namespace {

bool geodata_download_file_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

bool any_referenced(std::span<const std::string> lines, bool (*references)(std::string_view)) {
  for (const std::string& line : lines)
    if (references(line)) return true;
  return false;
}

// Writes the downloaded body, making the folder first. Blocking.
std::expected<void, std::string> store(const std::filesystem::path& target, const ByteBuffer& body) {
  std::error_code ec;
  if (const std::filesystem::path dir = target.parent_path(); !dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  }
  if (auto w = common::write_file_atomic(target, body.span()); !w)
    return std::unexpected(fmt::format("cannot write {}: {}", target.string(), w.error().message()));
  return {};
}

}  // namespace

std::filesystem::path default_geosite_path() { return common::resolve_config_dir() / "geosite.dat"; }

std::vector<GeodataDownload> missing_geodata_downloads(const RawConfig& raw, const GeoDataConfig& geodata,
                                                       std::span<const std::string> rule_texts) {
  std::vector<GeodataDownload> out;
  if (any_referenced(rule_texts, rule_references_geoip)) {
    std::filesystem::path p = geodata.mmdb_path.value_or(default_country_mmdb_path());
    if (!geodata_download_file_exists(p)) out.push_back({geodata.mmdb_url, std::move(p), "mmdb"});
  }
  if (any_referenced(rule_texts, rule_references_asn)) {
    std::filesystem::path p = geodata.asn_path.value_or(default_asn_mmdb_path());
    if (!geodata_download_file_exists(p)) out.push_back({geodata.asn_url, std::move(p), "asn"});
  }
  if (any_referenced(rule_texts, rule_references_geosite) || nameserver_policy_uses_geosite(raw)) {
    if (geodata.geosite_path) {
      if (!geodata_download_file_exists(*geodata.geosite_path)) out.push_back({geodata.geosite_url, *geodata.geosite_path, "geosite"});
    } else {
      const auto candidates = rules::geosite_search_paths();
      if (std::none_of(candidates.begin(), candidates.end(), geodata_download_file_exists))
        out.push_back({geodata.geosite_url, default_geosite_path(), "geosite"});
    }
  }
  return out;
}

boost::asio::awaitable<std::expected<void, std::string>> download_geodata_file(std::string url,
                                                                             std::filesystem::path target,
                                                                             common::OutboundProxyPtr proxy,
                                                                             HttpGetOptions options) {
  auto get = http_get(std::move(url), {}, std::move(proxy), std::move(options));
  auto body = co_await std::move(get);
  if (!body) co_return std::unexpected(body.error().chain());
  auto write = [target, bytes = std::move(*body)] { return store(target, bytes); };
  // Named, not a temporary of the co_await expression (see spawn_blocking).
  auto op = common::spawn_blocking(std::move(write));
  co_return co_await std::move(op);
}

}  // namespace vesk::config
