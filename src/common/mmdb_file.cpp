/*
 * Opens MaxMind databases through libmaxminddb, from a path or from bytes first written to a
 * memory file. Both ways end in open_mmap, which gives the handle to an MmdbFile that closes it
 * when destroyed.
 */
#include "common/mmdb_file.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <maxminddb.h>

namespace vesk::common {

MmdbFile::MmdbFile() : db_(std::make_unique<MMDB_s>()) {}

MmdbFile::~MmdbFile() {
  // db_ is null after a failed open, and then there is nothing to close.
  if (db_) MMDB_close(db_.get());
}

std::expected<std::unique_ptr<MmdbFile>, std::string> MmdbFile::open_mmap(const std::string& path) {
  std::unique_ptr<MmdbFile> f(new MmdbFile());
  // Cleared so that an errno left by an earlier call is not reported as the reason.
  errno = 0;
  const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, f->db_.get());
  if (status == MMDB_SUCCESS) return f;
  const int err = errno;
  // Without this, destroying f on return would close the handle a second time.
  f->db_.reset();  // the library released what it had opened
  std::string text = MMDB_strerror(status);
  if ((status == MMDB_FILE_OPEN_ERROR || status == MMDB_IO_ERROR) && err != 0)
    text += fmt::format(": {} (os error {})", std::strerror(err), err);
  return std::unexpected(std::move(text));
}

std::expected<std::unique_ptr<MmdbFile>, std::string> MmdbFile::open_bytes(std::span<const std::uint8_t> bytes) {
  const int fd = ::memfd_create("vesk-mmdb", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("memfd_create: {}", std::strerror(errno)));
  std::size_t done = 0;
  // write may take fewer bytes than asked, so each round continues at done.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(fmt::format("writing the database copy: {}", std::strerror(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  // The library maps the file and closes its own descriptor; the mapping
  // keeps the memory file alive after ours is closed too.
  auto f = open_mmap(fmt::format("/proc/self/fd/{}", fd));
  ::close(fd);
  return f;
}

}  // namespace vesk::common
