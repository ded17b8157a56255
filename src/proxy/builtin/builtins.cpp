/*
 * Builds the fixed list of built-in outbounds from just two adapter classes; the kind given to
 * each constructor decides the name it reports and, for RejectDrop, the delayed TCP dial.
 */
#include "proxy/builtin/builtins.hpp"

#include "common/outbound/plain_proxy.hpp"
#include "proxy/builtin/reject_adapter.hpp"

namespace vesk::proxy {

std::vector<common::OutboundProxyPtr> make_builtin_outbounds(const DirectOptions& direct) {
  using common::AdapterType;
  auto plain = [](common::OutboundAdapterPtr adapter) -> common::OutboundProxyPtr {
    return std::make_shared<common::PlainProxy>(std::move(adapter));
  };
  std::vector<common::OutboundProxyPtr> out;
  // This entry and COMPATIBLE each hold their own copy of the options; with a null dialer, each
  // creates its own DefaultTcpDialer.
  out.push_back(plain(std::make_unique<DirectAdapter>(AdapterType::Direct, direct)));
  out.push_back(plain(std::make_unique<RejectAdapter>(AdapterType::Reject)));
  out.push_back(plain(std::make_unique<RejectAdapter>(AdapterType::RejectDrop)));
  out.push_back(plain(std::make_unique<DirectAdapter>(AdapterType::Compatible, direct)));
  out.push_back(plain(std::make_unique<RejectAdapter>(AdapterType::Pass)));
  out.push_back(plain(std::make_unique<RejectAdapter>(AdapterType::PassRule)));
  return out;
}

}  // namespace vesk::proxy
