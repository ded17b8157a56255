// One proxy entry (as a provider node arrives from a download) through the
// entry reader and the shared option readers: no crash, and the same bytes
// give the same answer twice.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "config/yaml/reader.hpp"
#include "config/outbound/proxy_options.hpp"
#include "config/outbound/proxy_parse.hpp"
#include "proxy/dialer/default_tcp_dialer.hpp"

namespace {

std::string outcome(const vesk::config::yaml::Value& entry, const vesk::proxy::TcpDialerPtr& dialer) {
  std::string out;
  auto p = vesk::config::parse_proxy(entry, dialer, /*ipv6=*/true);
  out += p ? std::string((*p)->name()) + "|" + (*p)->addr() : p.error();
  auto mux = vesk::config::parse_mux_options("n", entry);
  out += mux ? (*mux ? "|mux" : "|none") : "|" + mux.error();
  auto x = vesk::config::read_xhttp_opts(entry);
  out += x ? "|xhttp" : "|" + x.error();
  auto h2 = vesk::config::read_h2_opts(entry, "n");
  out += h2 ? "|h2" : "|" + h2.error();
  auto hu = vesk::config::read_http_upgrade_opts(entry);
  out += hu ? "|hu" : "|" + hu.error();
  out += "|" + vesk::config::read_ws_opts(entry).host;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vesk::proxy::TcpDialerPtr dialer = std::make_shared<vesk::proxy::DefaultTcpDialer>();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entry = vesk::config::yaml::read_document(text);
  if (!entry) return 0;
  if (outcome(*entry, dialer) != outcome(*entry, dialer)) std::abort();
  return 0;
}
