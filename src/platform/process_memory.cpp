/*
 * Reads the resident page count from procfs and scales it to bytes.
 */
#include "platform/process_memory.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <string>

namespace vesk::platform {

std::optional<std::uint64_t> resident_memory_bytes() {
  std::ifstream in("/proc/self/statm");
  std::string size_pages, resident_pages;
  if (!(in >> size_pages >> resident_pages)) return std::nullopt;
  std::uint64_t pages = 0;
  const char* end = resident_pages.data() + resident_pages.size();
  const auto [ptr, ec] = std::from_chars(resident_pages.data(), end, pages);
  // ptr must reach the end, so a field like 12x is rejected, not read as 12.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return std::nullopt;
  // With 4096-byte pages, 500 pages give 2048000.
  return pages * static_cast<std::uint64_t>(page_size);
}

}  // namespace vesk::platform
