// The dial of a forwarded request's outbound under the tunnel's dial
// deadline.
#pragma once

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "common/metadata.hpp"
#include "common/outbound/dial_context.hpp"
#include "common/outbound/outbound.hpp"
#include "common/proxy_error.hpp"

namespace vesk::listener::http {

// dial_outbound_tcp: outbound->dial_tcp within the deadline of `ctx` (or a
// fresh one); borrows its arguments until it completes.
boost::asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> dial_outbound_tcp(
    const common::OutboundProxyPtr& outbound, const common::Metadata& metadata, common::DialContext& ctx);

}  // namespace vesk::listener::http
