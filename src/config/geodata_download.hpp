// Fetching the geodata databases that the rules need and that are not on
// disk yet, as the configuration build does before it builds the indexes.
#pragma once

#include <expected>
#include <filesystem>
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
                                                       std::span<const std::string> rule_texts);

// download_geodata_file fetches `url` (through `proxy` when set) with
// http_get and puts the body at `target` through a temporary sibling and a
// rename, creating the target's folder when missing. The error is a text
// (the download's or the file's). File work runs on the blocking pool.
// The geodata updater will bring its own download; this is the least form
// the configuration build needs until then.
boost::asio::awaitable<std::expected<void, std::string>> download_geodata_file(std::string url,
                                                                             std::filesystem::path target,
                                                                             common::OutboundProxyPtr proxy,
                                                                             HttpGetOptions options = {});

}  // namespace vesk::config
