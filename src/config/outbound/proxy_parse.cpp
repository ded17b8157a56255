/*
 * Builds one outbound from one YAML entry by choosing a reader for its `type`, and offers the
 * checks on port, server and dialer that type readers share. parse_proxy reads the name and type,
 * asks the override map first and the built-in table second, and wraps the adapter it gets in a
 * PlainProxy. The override map is the only mutable shared state; ScopedProxyType writes to it and
 * a shared mutex guards it, so entries can be parsed from several threads at once.
 */
#include "config/outbound/proxy_parse.hpp"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/outbound/plain_proxy.hpp"
#include "config/outbound/proxy_entries.hpp"
#include "config/outbound/yaml_read.hpp"

namespace vesk::config {

namespace {

inline constexpr std::uint64_t kMaxPort = 65535;

// Interim readers: each protocol's own reader replaces its line as it lands.
ProxyReadResult not_available(std::string_view type) {
  return std::unexpected(fmt::format("proxy type '{}' is not available in this build yet", type));
}
ProxyReadResult read_ss_entry(const ProxyEntry&) { return not_available("ss"); }
ProxyReadResult read_trojan_entry(const ProxyEntry&) { return not_available("trojan"); }
ProxyReadResult read_vless_entry(const ProxyEntry&) { return not_available("vless"); }
ProxyReadResult read_anytls_entry(const ProxyEntry&) { return not_available("anytls"); }
ProxyReadResult read_hysteria2_entry(const ProxyEntry&) { return not_available("hysteria2"); }
ProxyReadResult read_vmess_entry(const ProxyEntry&) { return not_available("vmess"); }
ProxyReadResult read_snell_entry(const ProxyEntry&) { return not_available("snell"); }

// A plain function pointer instead of ProxyTypeReader lets the table below be a compile-time
// constant.
struct TypeRow {
  std::string_view type;
  ProxyReadResult (*read)(const ProxyEntry&);
};

// Tried in this order; exact, case-sensitive names and no aliases.
constexpr std::array<TypeRow, 10> kProxyTypes = {{
    {"ss", read_ss_entry},
    {"trojan", read_trojan_entry},
    {"vless", read_vless_entry},
    {"http", read_http_entry},
    {"socks5", read_socks5_entry},
    {"direct", read_direct_entry},
    {"anytls", read_anytls_entry},
    {"hysteria2", read_hysteria2_entry},
    {"vmess", read_vmess_entry},
    {"snell", read_snell_entry},
}};

// Fixture readers installed by ScopedProxyType.
struct Overrides {
  // Guards `readers`: shared for lookups, exclusive for changes by ScopedProxyType.
  std::shared_mutex mutex;
  // The transparent comparator std::less<> allows a lookup by string_view without building a
  // std::string.
  std::map<std::string, ProxyTypeReader, std::less<>> readers;
};

Overrides& overrides() {
  // Built on first use, which is thread-safe and does not depend on the order in which static
  // objects of other files are initialized.
  static Overrides o;
  return o;
}

std::optional<ProxyTypeReader> override_for(std::string_view type) {
  Overrides& o = overrides();
  std::shared_lock lock(o.mutex);
  auto it = o.readers.find(type);
  if (it == o.readers.end()) return std::nullopt;
  // Returns a copy, so the lock is released before the reader runs. A slow reader then does not
  // block ScopedProxyType, and the copy stays valid if the override is erased meanwhile.
  return it->second;
}

}  // namespace

std::expected<common::OutboundProxyPtr, std::string> parse_proxy(const yaml::Value& entry,
                                                                 const proxy::TcpDialerPtr& dialer, bool ipv6) {
  const std::optional<std::string> name = read_text(entry, "name");
  if (!name) return std::unexpected(std::string("missing proxy name"));
  const std::optional<std::string> type = read_text(entry, "type");
  if (!type) return std::unexpected(std::string("missing proxy type"));

  // Holds references to the local `name` and to the caller's arguments, so it must not outlive
  // this call.
  const ProxyEntry e{.map = entry, .name = *name, .dialer = dialer, .ipv6 = ipv6};
  // Starts out as the error; it stays in place unless an override or a table row replaces it.
  ProxyReadResult adapter = std::unexpected(fmt::format("unsupported proxy type: {}", *type));
  if (auto fixture = override_for(*type)) {
    adapter = (*fixture)(e);
  } else {
    for (const TypeRow& row : kProxyTypes)
      if (row.type == *type) {
        adapter = row.read(e);
        break;
      }
  }
  if (!adapter) return std::unexpected(std::move(adapter.error()));
  return std::make_shared<common::PlainProxy>(std::move(*adapter));
}

std::expected<std::uint16_t, std::string> read_port(const yaml::Value& entry, std::string_view label) {
  // read_uint gives nothing for a port of the wrong kind as well, so `port: "443"` or `port: -1`
  // is reported as missing.
  const std::optional<std::uint64_t> port = read_uint(entry, "port");
  if (!port) return std::unexpected(fmt::format("{}: missing port", label));
  // Both checks must precede the narrowing cast, which would turn 65536 into 0 and 65979 into 443.
  if (*port > kMaxPort) return std::unexpected(fmt::format("{}: port {} exceeds 65535", label, *port));
  if (*port == 0) return std::unexpected(fmt::format("{}: port must be non-zero", label));
  return static_cast<std::uint16_t>(*port);
}

std::expected<std::string, std::string> read_server(const yaml::Value& entry, std::string_view missing_text) {
  auto server = read_text(entry, "server");
  if (!server) return std::unexpected(std::string(missing_text));
  return std::move(*server);
}

std::expected<void, std::string> reject_front_dialer(const proxy::TcpDialer& dialer, std::string_view type,
                                                     std::string_view name) {
  // Success is an empty expected, so callers test the result and return its error before building
  // anything.
  if (!dialer.is_front_proxy_dialer()) return {};
  return std::unexpected(fmt::format(
      "{}[{}]: `dialer-proxy` is not supported for this proxy type (its underlying connection is not established "
      "through the pluggable TCP dialer)",
      type, name));
}

ScopedProxyType::ScopedProxyType(std::string type, ProxyTypeReader reader) : type_(std::move(type)) {
  Overrides& o = overrides();
  std::unique_lock lock(o.mutex);
  // Replaces a reader already installed for the type. `reader` is moved from here, while `type_`
  // is kept because the destructor needs it as the key.
  o.readers.insert_or_assign(type_, std::move(reader));
}

ScopedProxyType::~ScopedProxyType() {
  Overrides& o = overrides();
  std::unique_lock lock(o.mutex);
  // Removes the override without bringing back an earlier one, which is why scopes of the same
  // type must not overlap.
  o.readers.erase(type_);
}

}  // namespace vesk::config
