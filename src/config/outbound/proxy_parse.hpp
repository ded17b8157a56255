// parse_proxy: one entry of `proxies:` (or one provider node) into one
// outbound. The entry stays an untyped YAML mapping that the reader of its
// `type` reads key by key (reading rules in yaml_read.hpp); the first problem
// ends the call with an error text. Nothing is registered here.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "common/outbound/outbound.hpp"
#include "config/yaml/value.hpp"
#include "proxy/dialer/tcp_dialer.hpp"

namespace vesk::config {

namespace yaml = config::yaml;

// ProxyEntry: what a type reader is handed. Everything is borrowed for the
// call; an adapter that needs the dialer keeps its own reference.
struct ProxyEntry {
  const yaml::Value& map;
  // The entry's `name`, as written.
  const std::string& name;
  const proxy::TcpDialerPtr& dialer;
  // The configuration's top-level `ipv6` (the `direct` type's resolver).
  bool ipv6;
};

using ProxyReadResult = std::expected<common::OutboundAdapterPtr, std::string>;
using ProxyTypeReader = std::function<ProxyReadResult(const ProxyEntry&)>;

// parse_proxy reads `entry`: `name` (text, else "missing proxy name"), `type`
// (text, else "missing proxy type"), then the reader of that type (exact
// match; "unsupported proxy type: {}" when there is none). The adapter comes
// back wrapped in a PlainProxy. `dialer` must not be null; adapters keep a
// reference to it. Synchronous; run it on the blocking pool, as some types
// start background work on the runtime while they are built.
std::expected<common::OutboundProxyPtr, std::string> parse_proxy(const yaml::Value& entry,
                                                                 const proxy::TcpDialerPtr& dialer, bool ipv6);

// read_port: `port` as an integer from 1 to 65535. Errors, with `label`
// first: "{}: missing port" (absent or not a non-negative integer), "{}: port
// {} exceeds 65535", "{}: port must be non-zero".
std::expected<std::uint16_t, std::string> read_port(const yaml::Value& entry, std::string_view label);

// read_server: `server` as text (empty allowed), else `missing_text`.
std::expected<std::string, std::string> read_server(const yaml::Value& entry, std::string_view missing_text);

// reject_front_dialer: the types that open their connections without the
// pluggable dialer (direct, anytls, hysteria2) refuse a front-proxy dialer
// before they read anything else.
std::expected<void, std::string> reject_front_dialer(const proxy::TcpDialer& dialer, std::string_view type,
                                                     std::string_view name);

// ScopedProxyType puts a reader for `type` in front of the built-in table
// while it lives, so tests can build entries of a fixture type (or stand in
// for a type whose reader is not there yet). Not for production code; scopes
// of the same type must not overlap.
class ScopedProxyType {
 public:
  ScopedProxyType(std::string type, ProxyTypeReader reader);
  ~ScopedProxyType();
  ScopedProxyType(const ScopedProxyType&) = delete;
  ScopedProxyType& operator=(const ScopedProxyType&) = delete;

 private:
  std::string type_;
};

}  // namespace vesk::config
