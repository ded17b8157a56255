// Transparent proxying: the firewall rules that redirect traffic to a
// listener, and the destination a redirected client asked for. Neither is
// provided on this platform; both report the refusal the listener passes on.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace vesk::platform {

// install_redirect_rules would send TCP arriving for other hosts to
// `listener_port`, leaving sockets marked `routing_mark` and traffic to the
// `bypass` addresses (the upstream proxy servers, as IP texts) alone. Always fails here with
// "transparent proxy firewall not supported on this platform".
std::expected<void, std::string> install_redirect_rules(std::uint16_t listener_port,
                                                        std::optional<std::uint32_t> routing_mark,
                                                        std::span<const std::string> bypass);

// requested_destination would give the address the client of the accepted
// socket `fd` connected to before it was redirected. Always fails here with
// "transparent proxy not supported on this platform".
std::expected<sockaddr_storage, std::string> requested_destination(int fd);

}  // namespace vesk::platform
