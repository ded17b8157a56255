// The own process's resident memory, as the kernel reports it.
#pragma once

#include <cstdint>
#include <optional>

namespace vesk::platform {

// resident_memory_bytes: the second field of /proc/self/statm (resident
// pages) times the page size; none when the file cannot be read or parsed.
// Blocking: call it on the blocking pool.
std::optional<std::uint64_t> resident_memory_bytes();

}  // namespace vesk::platform
