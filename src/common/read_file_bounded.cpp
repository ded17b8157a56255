#include "common/read_file_bounded.hpp"

#include <fcntl.h>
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
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno));

  // Read up to one byte past the cap: that byte tells an over-long file from
  // one of exactly the cap.
  const std::size_t read_limit = max_bytes + 1;
  std::vector<std::uint8_t> buf(std::min(kInitialBuffer, read_limit));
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
  if (have > max_bytes)
    return std::unexpected(
        IoError(IoErrorKind::InvalidData, fmt::format("file exceeds {} bytes", max_bytes)));
  buf.resize(have);
  return buf;
}

}  // namespace vesk::common
