// Fetching the geodata databases that the rules need and that are not on
// disk yet, as the configuration build does before it builds the indexes.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/outbound/outbound.hpp"
#include "config/geodata.hpp"
#include "config/internal_http/http_get.hpp"
#include "config/raw_config.hpp"

namespace vesk::config {

// One database to fetch: where from and where to. `url` is empty when the
// configuration gives no address and the build has none built in;
// `url_key` names the key under "geodata.url" that sets it.
struct GeodataDownload {
  std::string url;
  std::filesystem::path path;
  std::string_view url_key;
  bool operator==(const GeodataDownload&) const = default;
};

// default_geosite_path: <configuration directory>/geosite.dat.
std::filesystem::path default_geosite_path();

// missing_geodata_downloads: in the order GeoIP, ASN, geosite, one entry per
// database that `rule_texts` (or, for geosite, a "geosite:" nameserver
// policy) references and whose file does not exist: the configured path or
// the default one. Geosite without a configured path is missing only when
// no geosite search path exists. Reads only file metadata.
std::vector<GeodataDownload> missing_geodata_downloads(const RawConfig& raw, const GeoDataConfig& geodata,
                                                       std::span<const std::string_view> rule_texts);

// GeodataHttpGet: the fetch of one download (http_get with no extra headers
// in production).
using GeodataHttpGet = std::function<boost::asio::awaitable<std::expected<ByteBuffer, common::ContextError>>(
    std::string url, common::OutboundProxyPtr proxy)>;

// download_geodata_file fetches `url` (through `proxy` when set) and puts the
// body at `target`: the target's stale temporaries are swept on the blocking
// pool, the folder is created when missing, and the body goes to an
// exclusive 0600 temporary sibling (the target's mode when it exists) that
// is renamed over the target. Logs under vesk_config::geodata "auto-update:
// downloading {} from {}" (with " via proxy '{}'") and "auto-update: {}
// updated ({} bytes)". The error is the whole chain: "fetching {}: {}", the
// file error, or "atomic rename {} → {}: {}" (the temporary is gone then).
// URLs appear without userinfo or query. The target is not checked here:
// callers check configured paths against the home directory first.
boost::asio::awaitable<std::expected<void, std::string>> download_geodata_file(std::string url,
                                                                             std::filesystem::path target,
                                                                             common::OutboundProxyPtr proxy,
                                                                             GeodataHttpGet get);
boost::asio::awaitable<std::expected<void, std::string>> download_geodata_file(std::string url,
                                                                             std::filesystem::path target,
                                                                             common::OutboundProxyPtr proxy,
                                                                             HttpGetOptions options = {});

}  // namespace vesk::config
