/*
 * Turns the resolver settings file into a list of servers to query. read_system_dns_servers loads
 * the file, parse_resolv_conf extracts the addresses, and usable_system_servers adds the port and
 * drops our own listener. An unreadable file, one without usable lines and one naming only
 * ourselves all end at the same built-in default.
 */
#include "dns/system_dns_servers.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "common/read_file_bounded.hpp"
#include "dns/resolver_build.hpp"

namespace vesk::dns {
namespace {

constexpr std::string_view kSystemDnsServersTarget = "vesk_dns::resolver";
constexpr std::uint16_t kDnsPort = 53;
// Including "\r" lets files with CRLF line ends parse.
constexpr std::string_view kBlank = " \t\r\f\v";

// is_own_listener: `server` is where our own DNS server listens.
bool is_own_listener(const common::SocketAddr& server, const std::optional<common::SocketAddr>& own) {
  // The port is compared first: a listener on port 1053 excludes nothing, as the listed servers
  // are all taken at port 53.
  if (!own || own->port != server.port) return false;
  if (own->ip == server.ip) return true;
  return own->ip.is_unspecified() && own->ip.family() == server.ip.family() && server.ip.is_loopback();
}

}  // namespace

std::vector<common::IpAddr> parse_resolv_conf(std::string_view text) {
  std::vector<common::IpAddr> out;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // A last line without a newline empties the text, which ends the loop.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    line = line.substr(0, line.find_first_of("#;"));
    // Each call consumes one field from the line, so the keyword must be taken before the address.
    // Blank lines give an empty field, and fields after the address are ignored.
    auto next_field = [&line]() {
      const std::size_t start = line.find_first_not_of(kBlank);
      if (start == std::string_view::npos) return std::string_view();
      line.remove_prefix(start);
      const std::size_t end = std::min(line.find_first_of(kBlank), line.size());
      const std::string_view field = line.substr(0, end);
      line.remove_prefix(end);
      return field;
    };
    if (next_field() != "nameserver") continue;
    if (auto ip = common::parse_ip_addr(next_field())) out.push_back(*ip);
  }
  return out;
}

std::vector<common::SocketAddr> usable_system_servers(std::span<const common::IpAddr> listed,
                                                      const std::optional<common::SocketAddr>& own_listen) {
  std::vector<common::SocketAddr> out;
  for (const common::IpAddr& ip : listed) {
    const common::SocketAddr server{ip, kDnsPort};
    if (!is_own_listener(server, own_listen)) out.push_back(server);
  }
  if (out.empty()) return default_system_dns_servers();
  return out;
}

std::vector<common::SocketAddr> read_system_dns_servers(const std::filesystem::path& path,
                                                        const std::optional<common::SocketAddr>& own_listen) {
  std::vector<common::IpAddr> listed;
  if (auto bytes = common::read_file_bounded(path)) {
    listed = parse_resolv_conf(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  } else {
    VESK_DEBUG(kSystemDnsServersTarget, "cannot read {}: {}", path.string(), bytes.error().message());
  }
  return usable_system_servers(listed, own_listen);
}

}  // namespace vesk::dns
