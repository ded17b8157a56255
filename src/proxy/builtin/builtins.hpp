// The built-in outbounds every registry holds, each lifted into OutboundProxy
// by PlainProxy.
#pragma once

#include <vector>

#include "common/outbound/outbound.hpp"
#include "proxy/builtin/direct_adapter.hpp"

namespace vesk::proxy {

// make_builtin_outbounds: DIRECT, REJECT, REJECT-DROP, COMPATIBLE, PASS and
// PASS-RULE in that order, each under its name(). DIRECT and COMPATIBLE
// share `direct` (mark, connect time-out, resolver).
std::vector<common::OutboundProxyPtr> make_builtin_outbounds(const DirectOptions& direct);

}  // namespace vesk::proxy
