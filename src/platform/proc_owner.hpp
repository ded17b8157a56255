// The process that holds a socket, found by scanning /proc/<pid>/fd for the
// socket's inode, and that process's executable path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vesk::platform {

struct SocketOwner {
  int pid = 0;
  // The executable's path as text: bytes that are not UTF-8 became U+FFFD.
  std::string exe_path;
};

// find_socket_owner returns the first process found with an open descriptor
// on socket `inode`, looking at the processes owned by `uid` before all
// others, with the path of its executable. Nothing when no inspectable
// process holds the socket or its executable cannot be read. Blocking.
std::optional<SocketOwner> find_socket_owner(std::uint32_t inode, std::uint32_t uid);

// order_newest_first sorts `pids` from the newest process to the oldest as
// the kernel hands pids out: upward from the last one given out (`last_pid`),
// wrapping at pid_max. Pids at or below `last_pid` come first, descending,
// then those above it, descending.
void order_newest_first(std::span<int> pids, int last_pid);

// lossy_utf8 returns `bytes` with every maximal ill-formed UTF-8 subsequence
// replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace vesk::platform
