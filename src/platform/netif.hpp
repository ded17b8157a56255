// Network interfaces by name, and pinning a socket to one (SO_BINDTODEVICE).
#pragma once

#include <cstdint>
#include <string>

namespace vesk::platform {

// interface_index returns the kernel index of the interface named `name`, or
// 0 when no such interface exists (in the calling thread's namespace).
std::uint32_t interface_index(const std::string& name);

// bind_to_device pins socket `fd` to the interface named `name`, so that its
// traffic leaves through it whatever the routes say. Returns 0 or the errno
// (EPERM without CAP_NET_RAW).
int bind_to_device(int fd, const std::string& name);

}  // namespace vesk::platform
