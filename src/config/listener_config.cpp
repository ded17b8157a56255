/*
 * Turns the listener settings of a RawConfig into one ordered list of ListenerConfig values, or
 * stops at the first error. build_listeners owns a local ListenerRegistry and sends the shorthand
 * ports, then the entries of the listeners section, through register_listener, which keeps ports
 * and names unique across both sources. An entry goes through its type, tproxy options, warnings,
 * bind address, shadowsocks options and the IPv4 rule for UDP in that order, which also decides
 * which error a user sees first. Keys without effect are logged and do not fail the build.
 * default_bind_address and parse_listen_addr stand apart and keep no state.
 */
#include "config/listener_config.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/unicode_text.hpp"
#include "config/tun_config.hpp"

namespace vesk::config {
namespace {

constexpr std::string_view kListenerTarget = "vesk_config::listeners";
constexpr std::string_view kLoopbackV4 = "127.0.0.1";
constexpr std::string_view kAnyV4 = "0.0.0.0";

ConfigError listener_config_fail(std::string text) { return ConfigError{std::move(text)}; }

// The type is matched in lower case, so "SOCKS5" works, and the error shows the lowered text. The
// result holds default options only; build_listeners replaces them for tproxy and shadowsocks.
ConfigResult<ListenerKind> kind_of(const std::string& type) {
  std::string lower = common::to_lower_full(type);
  if (lower == "mixed") return MixedListener{};
  if (lower == "http") return HttpListener{};
  if (lower == "socks5") return Socks5Listener{};
  if (lower == "tproxy") return TproxyListener{};
  if (lower == "shadowsocks" || lower == "ss") return ShadowsocksListener{};
  return std::unexpected(
      listener_config_fail(fmt::format("unknown listener type '{}'; expected mixed, http, socks5, tproxy, or shadowsocks", lower)));
}

// The tproxy options of one entry (step 2 of an entry).
ConfigResult<TproxyListener> tproxy_options(const RawListener& l, bool default_tproxy_sni) {
  TproxyListener t;
  t.firewall = l.firewall.value_or(true);
  t.udp = l.udp.value_or(false);
  // Since firewall defaults to true, `udp: true` on its own fails here; the entry must also say
  // `firewall: false`.
  if (t.udp && t.firewall)
    return std::unexpected(listener_config_fail(fmt::format(
        "listeners[{}]: `udp: true` requires `firewall: false` \xE2\x80\x94 vesk does not manage UDP TPROXY "
        "rules/policy routing (managed mode only installs host TCP REDIRECT); install the UDP rules externally",
        l.name)));
  // When the key is absent the 60 seconds from TproxyListener stay in place. Both bounds are
  // checked before the cast, so only values from 1 to kMaxUdpTimeoutSecs reach it.
  if (l.udp_timeout) {
    if (*l.udp_timeout == 0)
      return std::unexpected(listener_config_fail(fmt::format("listeners[{}].udp-timeout: must be at least 1 second", l.name)));
    if (*l.udp_timeout > kMaxUdpTimeoutSecs)
      return std::unexpected(listener_config_fail(fmt::format("listeners[{}].udp-timeout: {}s exceeds the {}s ceiling", l.name,
                                              *l.udp_timeout, kMaxUdpTimeoutSecs)));
    t.udp_timeout = std::chrono::seconds(static_cast<std::int64_t>(*l.udp_timeout));
  }
  // The entry's own value wins over the default handed down by the caller.
  t.tproxy_sni = l.tproxy_sni.value_or(default_tproxy_sni);
  return t;
}

// Each test looks at whether the key is present, not at its value, so `firewall: false` on an http
// listener warns as well.
void warn_without_effect(const RawListener& l, const ListenerKind& kind) {
  const bool tproxy = std::holds_alternative<TproxyListener>(kind);
  // Shadowsocks is left out of `plain` because it does honour udp; it still gets the other three
  // warnings.
  const bool plain = std::holds_alternative<MixedListener>(kind) || std::holds_alternative<HttpListener>(kind) ||
                     std::holds_alternative<Socks5Listener>(kind);
  if (l.firewall && !tproxy)
    VESK_WARN(kListenerTarget,
              "listeners[{}].firewall: only meaningful on `type: tproxy`, ignored; remove it to suppress this warning",
              l.name);
  if (l.tproxy_sni && !tproxy)
    VESK_WARN(kListenerTarget,
              "listeners[{}].tproxy-sni: only meaningful on `type: tproxy`, ignored; remove it to suppress this warning",
              l.name);
  if (l.udp_timeout) {
    // Reads the udp flag from `kind`, so tproxy_options must have filled it before this call; with
    // the defaults of kind_of, every tproxy entry that sets a timeout would warn.
    if (tproxy && !std::get<TproxyListener>(kind).udp)
      VESK_WARN(kListenerTarget,
                "listeners[{}].udp-timeout: has no effect unless `udp: true` is set; remove it to suppress this "
                "warning",
                l.name);
    else if (!tproxy)
      VESK_WARN(kListenerTarget,
                "listeners[{}].udp-timeout: only meaningful on `type: tproxy`, ignored; remove it to suppress this "
                "warning",
                l.name);
  }
  if (l.udp && plain)
    VESK_WARN(kListenerTarget,
              "listeners[{}].udp: only meaningful on `type: tproxy`/`shadowsocks`, ignored; remove it to suppress "
              "this warning",
              l.name);
}

// Where one entry listens: an IP literal without a port, and 0 as the port when neither `listen`
// nor `port` gave one.
struct Bind {
  std::string listen;
  std::uint16_t port;
};

// Step 4 of an entry: an IP literal is used as written; "ip:port" gives the
// address and, when not 0, the port.
ConfigResult<Bind> listen_and_port(const RawListener& l, const std::string& text) {
  const std::uint16_t port = l.port.value_or(0);
  // A bare address is tried first and kept as written, while the "ip:port" cases below store the
  // text that to_string makes of the parsed address.
  if (common::parse_ip_addr(text)) return Bind{text, port};
  auto addr = common::parse_socket_addr(text);
  if (!addr)
    return std::unexpected(listener_config_fail(fmt::format(
        "invalid bind address '{}': expected an IP literal or host:port (e.g. 127.0.0.1:0)", text)));
  if (addr->port == 0) return Bind{addr->ip.to_string(), port};
  if (port != 0 && port != addr->port)
    return std::unexpected(listener_config_fail(fmt::format("listen '{}' port {} conflicts with port {}", text, addr->port, port)));
  return Bind{addr->ip.to_string(), addr->port};
}

ConfigResult<ShadowsocksListener> shadowsocks_options(const RawListener& l) {
  // The table holds pointers to the optionals, so no YAML value is copied just to see whether its
  // key is present.
  const std::pair<std::string_view, const std::optional<yaml::Value>*> unsupported[] = {
      {"shadow-tls", &l.shadow_tls}, {"res-tls", &l.res_tls},     {"jls-config", &l.jls_config},
      {"kcp-tun", &l.kcp_tun},       {"mux-option", &l.mux_option},
  };
  for (const auto& [key, value] : unsupported)
    if (*value)
      VESK_WARN(kListenerTarget,
                "listeners[{}].{}: not supported in vesk shadowsocks listener, ignored; remove it to suppress this "
                "warning",
                l.name, key);
  // Cipher and password have no default, so a missing one fails the whole build. The messages name
  // the key and the listener, never the password itself.
  if (!l.cipher) return std::unexpected(listener_config_fail(fmt::format("listeners[{}]: shadowsocks listener requires 'cipher'", l.name)));
  if (!l.password)
    return std::unexpected(listener_config_fail(fmt::format("listeners[{}]: shadowsocks listener requires 'password'", l.name)));
  ShadowsocksListener s;
  s.cipher = *l.cipher;
  s.password = *l.password;
  // The mode matters only while simple-obfs is enabled. A missing mode then becomes "" and fails
  // like an unknown one, and the comparison is case-sensitive, unlike that of the listener type.
  if (l.simple_obfs && l.simple_obfs->enable) {
    const std::string mode = l.simple_obfs->mode.value_or("");
    if (mode == "http") {
      s.obfs = ShadowsocksObfs::Http;
    } else if (mode == "tls") {
      s.obfs = ShadowsocksObfs::Tls;
    } else {
      return std::unexpected(
          listener_config_fail(fmt::format("listeners[{}]: simple-obfs mode '{}' invalid; expected http or tls", l.name, mode)));
    }
  }
  // UDP is on by default here, whereas tproxy_options leaves it off.
  s.udp = l.udp.value_or(true);
  return s;
}

}  // namespace

std::string_view listener_type_name(const ListenerKind& kind) noexcept {
  // There is one overload per alternative and no catch-all, so a new kind in ListenerKind does not
  // compile until it gets a name here. The views point at string literals and stay valid for the
  // whole run.
  struct Name {
    std::string_view operator()(const MixedListener&) const { return "mixed"; }
    std::string_view operator()(const HttpListener&) const { return "http"; }
    std::string_view operator()(const Socks5Listener&) const { return "socks5"; }
    std::string_view operator()(const TproxyListener&) const { return "tproxy"; }
    std::string_view operator()(const ShadowsocksListener&) const { return "shadowsocks"; }
  };
  return std::visit(Name{}, kind);
}

DefaultBind default_bind_address(const RawConfig& raw) {
  std::string bind(kLoopbackV4);
  if (raw.bind_address) bind = (*raw.bind_address == "*" || raw.bind_address->empty()) ? std::string(kAnyV4) : *raw.bind_address;
  DefaultBind out;
  out.listen = raw.allow_lan.value_or(false) ? bind : std::string(kLoopbackV4);
  out.tproxy_sni = raw.tproxy_sni.value_or(true);
  return out;
}

// Both checks run before the registry is touched, so a failed call leaves it as it was. The
// caller's order decides who is blamed: if mixed-port and port are both 7890, the error for the
// http shorthand names 'mixed' as the user of the port.
ConfigResult<void> register_listener(ListenerRegistry& registry, std::string name, ListenerKind kind,
                                     std::uint16_t port, std::string listen, std::size_t max_connections) {
  // Port 0 means that none was given, so it is neither looked up nor recorded and several
  // listeners may have it.
  if (port != 0) {
    if (auto used = registry.ports.find(port); used != registry.ports.end())
      return std::unexpected(listener_config_fail(fmt::format("port {} already used by listener '{}' (duplicate port, Class A per ADR-0002)",
                                              port, used->second)));
  }
  if (registry.names.contains(name))
    return std::unexpected(listener_config_fail(fmt::format("listener name '{}' already defined (duplicate name, Class A per ADR-0002)", name)));
  // The name is copied into the port map and the name set first and moved into the list last;
  // moving it earlier would record an empty or unspecified name.
  if (port != 0) registry.ports.emplace(port, name);
  registry.names.insert(name);
  registry.listeners.push_back(ListenerConfig{std::move(name), std::move(kind), port, std::move(listen), max_connections});
  return {};
}

ConfigResult<std::vector<ListenerConfig>> build_listeners(const RawConfig& raw, std::string_view default_listen,
                                                          bool default_tproxy_sni) {
  // The global limit, or the built-in default, applies to every shorthand; an entry of the
  // listeners section may override it for itself.
  const std::size_t limit = raw.max_connections.value_or(kDefaultMaxConnections);
  ListenerRegistry registry;

  // The second column is the listener's name, not its type: the socks shorthand is called "socks"
  // although its type name is "socks5". These names are taken before the entries run, so an entry
  // called "mixed" fails if mixed-port is set.
  const std::tuple<const std::optional<std::uint16_t>*, const char*, ListenerKind> shorthands[] = {
      {&raw.mixed_port, "mixed", MixedListener{}},
      {&raw.socks_port, "socks", Socks5Listener{}},
      {&raw.port, "http", HttpListener{}},
  };
  // A shorthand port of 0 is treated like an absent one and adds no listener.
  for (const auto& [port, name, kind] : shorthands)
    if (*port && **port != 0)
      if (auto r = register_listener(registry, name, kind, **port, std::string(default_listen), limit); !r)
        return std::unexpected(std::move(r.error()));

  // These three top-level keys warn whenever they are present, whatever their value, and nothing
  // below reads them.
  if (raw.firewall)
    VESK_WARN(kListenerTarget,
              "firewall: only meaningful under a `listeners:` tproxy entry; the top-level key is ignored \xE2\x80\x94 "
              "the `tproxy-port` shorthand always stays managed (issue #563)");
  if (raw.udp)
    VESK_WARN(kListenerTarget,
              "udp: only meaningful under a `listeners:` entry (`tproxy`/`ss`); the top-level key is ignored (issue "
              "#564)");
  if (raw.udp_timeout)
    VESK_WARN(kListenerTarget,
              "udp-timeout: only meaningful under a `listeners:`/`tun:` entry; the top-level key is ignored (issue "
              "#564)");

  if (raw.tproxy_port && *raw.tproxy_port != 0) {
    // The fields are set by position and three of them are bools, so reordering TproxyListener
    // would still compile and silently swap their meaning.
    TproxyListener t{kDefaultUdpTimeout, default_tproxy_sni, /*firewall=*/true, /*udp=*/false};
    // The tproxy shorthand binds to loopback and does not follow default_listen.
    if (auto r = register_listener(registry, "tproxy", t, *raw.tproxy_port, std::string(kLoopbackV4), limit); !r)
      return std::unexpected(std::move(r.error()));
  }

  for (const RawListener& l : raw.listeners.value_or(std::vector<RawListener>{})) {
    auto kind = kind_of(l.type);
    if (!kind) return std::unexpected(std::move(kind.error()));
    const bool tproxy = std::holds_alternative<TproxyListener>(*kind);
    if (tproxy) {
      auto t = tproxy_options(l, default_tproxy_sni);
      if (!t) return std::unexpected(std::move(t.error()));
      *kind = *t;
    }
    // Has to come after the tproxy options are stored in *kind and before the shadowsocks options,
    // whose errors would otherwise hide these warnings.
    warn_without_effect(l, *kind);

    // Without `listen`, a tproxy entry falls back to loopback and the other types to
    // default_listen.
    auto bind = listen_and_port(l, l.listen.value_or(std::string(tproxy ? kLoopbackV4 : default_listen)));
    if (!bind) return std::unexpected(std::move(bind.error()));

    if (std::holds_alternative<ShadowsocksListener>(*kind)) {
      auto s = shadowsocks_options(l);
      if (!s) return std::unexpected(std::move(s.error()));
      *kind = std::move(*s);
    }
    // Checked here because it needs the final address: both "::1" and "[::1]:7893" have been
    // reduced to an IPv6 literal by now and fail.
    if (tproxy && std::get<TproxyListener>(*kind).udp) {
      auto ip = common::parse_ip_addr(bind->listen);
      if (!ip || !ip->is_v4())
        return std::unexpected(listener_config_fail(fmt::format(
            "listeners[{}]: `udp: true` is IPv4-only in this release \xE2\x80\x94 bind an IPv4 address (`{}` "
            "resolves to IPv6/dual-stack)",
            l.name, bind->listen)));
    }
    if (auto r = register_listener(registry, l.name, std::move(*kind), bind->port, std::move(bind->listen),
                                   l.max_connections.value_or(limit));
        !r)
      return std::unexpected(std::move(r.error()));
  }
  // A member of a local is not moved implicitly on return, so without std::move the whole list
  // would be copied.
  return std::move(registry.listeners);
}

ConfigResult<std::optional<common::SocketAddr>> parse_listen_addr(std::string_view label,
                                                                  const std::optional<std::string>& text) {
  // The empty optional is a success, not an error: it tells the caller that the setting is off.
  if (!text || text->empty()) return std::nullopt;
  std::string full = text->front() == ':' ? std::string(kAnyV4) + *text : *text;
  auto addr = common::parse_socket_addr(full);
  if (!addr)
    return std::unexpected(listener_config_fail(fmt::format("invalid {} socket address '{}': {}", label, *text,
                                            common::fmt_addr_parse_error(addr.error()))));
  return *addr;
}

}  // namespace vesk::config
