// The sniffer step of the runtime build: "sniffer" and the deprecated
// top-level "tproxy-sni" become the SnifferConfig that the listeners and the
// TUN stack use. Warnings go to target vesk_config::sniffer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/sniffer_config.hpp"
#include "config/config_error.hpp"
#include "config/raw_sections.hpp"

namespace vesk::config {

inline constexpr std::uint64_t kDefaultSnifferTimeoutMs = 100;
inline constexpr std::uint64_t kMinSnifferTimeoutMs = 1;
inline constexpr std::uint64_t kMaxSnifferTimeoutMs = 60'000;

// build_sniffer_config: without a section, the defaults (or, with
// "tproxy-sni" true, TLS sniffing on port 443 and a deprecation warning);
// with one, the section's settings, checked. `strict` turns an unknown
// sniff protocol from a warning into an error.
ConfigResult<common::SnifferConfig> build_sniffer_config(const std::optional<RawSniffer>& sniffer,
                                                         std::optional<bool> tproxy_sni, bool strict);

}  // namespace vesk::config
