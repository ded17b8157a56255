/*
 * Passes interface names to if_nametoindex and setsockopt.
 */
#include "platform/netif.hpp"

#include <cerrno>

#include <net/if.h>
#include <sys/socket.h>

namespace vesk::platform {

std::uint32_t interface_index(const std::string& name) {
  return if_nametoindex(name.c_str());
}

int bind_to_device(int fd, const std::string& name) {
  // The length leaves out the terminating NUL; an empty name gives length 0, which removes an
  // existing binding.
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                 static_cast<socklen_t>(name.size())) != 0)
    return errno;
  return 0;
}

}  // namespace vesk::platform
