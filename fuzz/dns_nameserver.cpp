// Parses the input as a nameserver string. A parse that succeeds must give a
// usable entry: a port in 1..65535, a non-empty host, a path starting with
// "/", and an entry form that shows the host and port it holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dns/nameserver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::dns;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_nameserver(text);
  if (!parsed) {
    if (parsed.error().text().empty()) std::abort();
    return 0;
  }
  const Nameserver& ns = parsed->server;
  if (parsed->proxy && parsed->proxy->empty()) std::abort();
  if (ns.kind == NameserverKind::Rcode) {
    if (format_nameserver(ns) != "rcode://" + ns.rcode_text) std::abort();
    return 0;
  }
  if (ns.port == 0 || host_text(ns.host).empty()) std::abort();
  if (ns.kind == NameserverKind::Https && !ns.path.starts_with('/')) std::abort();
  if ((ns.kind == NameserverKind::Tls || ns.kind == NameserverKind::Https) && ns.server_name.empty()) std::abort();
  const std::string form = format_nameserver(ns);
  if (form.find(host_text(ns.host) + ":" + std::to_string(ns.port)) == std::string::npos) std::abort();
  if (nameserver_hostname(ns).has_value() == std::holds_alternative<vesk::common::IpAddr>(ns.host)) std::abort();
  return 0;
}
