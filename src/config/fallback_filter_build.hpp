// build_fallback_filter: the "fallback-filter" record of the "dns" section
// turned into the resolver's FallbackFilter.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/raw_sections.hpp"
#include "dns/fallback_filter.hpp"

namespace vesk::config {

// normalize_fallback_domain: "*." at the front becomes "+."; any other text
// comes back unchanged.
std::string normalize_fallback_domain(std::string_view text);

// build_fallback_filter: "ipcidr" entries read as written (an invalid one
// fails in strict mode, else is skipped with a warning); "domain" patterns
// inserted, a "+." pattern with its base name; with "geoip" on (the
// default) the country database at `mmdb_path` (default
// <configuration directory>/Country.mmdb) read whole and opened from
// memory, or, when that fails, the gate switched off with a warning.
// Warnings go to target vesk_config::dns_parser. Blocking.
ConfigResult<dns::FallbackFilter> build_fallback_filter(const std::optional<RawFallbackFilter>& raw,
                                                        const std::optional<std::string>& mmdb_path, bool strict);

}  // namespace vesk::config
