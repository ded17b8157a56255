// MmdbFile: one open MaxMind DB (the country and ASN databases), owning the
// library's handle. The GeoIP/ASN index build walks its search tree; the DNS
// fallback filter looks addresses up in it. Read-only once open, so any
// number of threads may use one file at once. The library's header stays in
// the .cpp files; users that call into the library include it themselves.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

struct MMDB_s;

namespace vesk::common {

class MmdbFile {
 public:
  // open_mmap maps the file at `path` read-only (MMDB_MODE_MMAP) and checks
  // its metadata (the library refuses record sizes other than 24, 28, 32).
  // The error is the library's message, with the system's reason for open
  // and read failures. Blocking.
  static std::expected<std::unique_ptr<MmdbFile>, std::string> open_mmap(const std::string& path);

  // open_bytes opens a copy of `bytes`: the library only opens paths, so the
  // bytes go into an anonymous memory file that it maps. Nothing refers to
  // `bytes` afterwards.
  static std::expected<std::unique_ptr<MmdbFile>, std::string> open_bytes(std::span<const std::uint8_t> bytes);

  ~MmdbFile();
  MmdbFile(const MmdbFile&) = delete;
  MmdbFile& operator=(const MmdbFile&) = delete;

  const MMDB_s& handle() const noexcept { return *db_; }

 private:
  MmdbFile();
  std::unique_ptr<MMDB_s> db_;
};

}  // namespace vesk::common
