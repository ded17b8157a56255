#include "common/read_file_bounded.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace vesk::common {
namespace {

constexpr std::size_t kInitialBuffer = 8192;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<std::vector<std::uint8_t>, IoError> read_file_bounded(
    const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer. It changes
  // nothing for the regular files that pass the check below.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(IoError(IoErrorKind::InvalidInput, "not a regular file"));
  const auto too_big = [&] {
    return std::unexpected(IoError(IoErrorKind::InvalidData, fmt::format("file exceeds {} bytes", max_bytes)));
  };
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return too_big();

  // Read up to one byte past the cap: the file may grow after fstat, and
  // that byte tells an over-long file from one of exactly the cap.
  const std::size_t read_limit = max_bytes + 1;
  std::vector<std::uint8_t> buf(std::min(std::max(kInitialBuffer, static_cast<std::size_t>(size) + 1), read_limit));
  std::size_t have = 0;
  for (;;) {
    if (have == buf.size()) {
      if (buf.size() == read_limit) break;
      buf.resize(std::min(buf.size() * 2, read_limit));
    }
    const ssize_t n = ::read(fd.get(), buf.data() + have, buf.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > max_bytes) return too_big();
  buf.resize(have);
  return buf;
}

}  // namespace vesk::common
