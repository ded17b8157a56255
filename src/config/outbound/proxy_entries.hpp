// The type readers of parse_proxy that exist so far; each reads its keys in
// a fixed order and fails with the first problem. The other types fail with
// the interim text of proxy_parse.cpp until their readers land.
#pragma once

#include "config/outbound/proxy_parse.hpp"

namespace vesk::config {

// `type: http`: an HTTP CONNECT proxy (HttpAdapter).
ProxyReadResult read_http_entry(const ProxyEntry& entry);
// `type: socks5`: a SOCKS5 proxy (Socks5Adapter).
ProxyReadResult read_socks5_entry(const ProxyEntry& entry);
// `type: direct`: a DirectAdapter with its own connect time-out and,
// optionally, its own plain DNS servers.
ProxyReadResult read_direct_entry(const ProxyEntry& entry);

}  // namespace vesk::config
