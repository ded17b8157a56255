// The listener section: the shorthand ports and the "listeners" entries of a
// RawConfig become the ordered ListenerConfig list that the run loop starts.
// Entries are validated in order, ports and names must be unique, and keys
// that have no effect are warned about (target vesk_config::listeners).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "common/ip_addr.hpp"
#include "config/config_error.hpp"
#include "config/raw_config.hpp"

namespace vesk::config {

struct MixedListener {
  bool operator==(const MixedListener&) const = default;
};
struct HttpListener {
  bool operator==(const HttpListener&) const = default;
};
struct Socks5Listener {
  bool operator==(const Socks5Listener&) const = default;
};
struct TproxyListener {
  std::chrono::seconds udp_timeout{60};
  bool tproxy_sni = true;
  // The system manages the redirect rules.
  bool firewall = true;
  bool udp = false;
  bool operator==(const TproxyListener&) const = default;
};
enum class ShadowsocksObfs : std::uint8_t { None, Http, Tls };
struct ShadowsocksListener {
  std::string cipher;
  std::string password;  // secret: never logged
  bool udp = true;
  ShadowsocksObfs obfs = ShadowsocksObfs::None;
  bool operator==(const ShadowsocksListener&) const = default;
};

using ListenerKind = std::variant<MixedListener, HttpListener, Socks5Listener, TproxyListener, ShadowsocksListener>;

struct ListenerConfig {
  std::string name;
  ListenerKind kind;
  // 0: none was given.
  std::uint16_t port = 0;
  // An IP literal.
  std::string listen;
  std::size_t max_connections = 0;
  bool operator==(const ListenerConfig&) const = default;
};

struct DefaultBind {
  std::string listen;
  bool tproxy_sni = true;
  bool operator==(const DefaultBind&) const = default;
};

// listener_type_name: "mixed", "http", "socks5", "tproxy" or "shadowsocks".
std::string_view listener_type_name(const ListenerKind& kind) noexcept;

// default_bind_address: "bind-address" ("127.0.0.1" when absent, "0.0.0.0"
// for "*" or "") when "allow-lan" is true, else "127.0.0.1"; tproxy_sni is
// the top-level "tproxy-sni", true when absent.
DefaultBind default_bind_address(const RawConfig& raw);

// The ports and names used so far in one build, and the listeners added.
struct ListenerRegistry {
  std::unordered_map<std::uint16_t, std::string> ports;
  std::unordered_set<std::string> names;
  std::vector<ListenerConfig> listeners;
};

// register_listener appends one listener, failing first on a non-zero port
// that an earlier listener uses, then on a name already used.
ConfigResult<void> register_listener(ListenerRegistry& registry, std::string name, ListenerKind kind,
                                     std::uint16_t port, std::string listen, std::size_t max_connections);

// build_listeners: the shorthand listeners ("mixed", "socks", "http",
// "tproxy") then the "listeners" entries, in the order added.
ConfigResult<std::vector<ListenerConfig>> build_listeners(const RawConfig& raw, std::string_view default_listen,
                                                          bool default_tproxy_sni);

// parse_listen_addr: absent or empty is none; ":port" means 0.0.0.0:port;
// otherwise an IP address with a port (no host names). `label` names the
// setting in the error.
ConfigResult<std::optional<common::SocketAddr>> parse_listen_addr(std::string_view label,
                                                                  const std::optional<std::string>& text);

}  // namespace vesk::config
