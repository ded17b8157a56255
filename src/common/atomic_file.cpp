#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include "common/utf8.hpp"

namespace vesk::common {
namespace {

// Permission bits of a new file: readable and writable by its owner only.
constexpr mode_t kNewFileMode = 0600;
// Exclusive creation retries with the next counter value on a name clash;
// this many clashes in a row mean something else is wrong.
constexpr int kMaxTempAttempts = 100;
// Read size of the backup copy where hard links are refused.
constexpr std::size_t kCopyChunk = 65'536;

std::atomic<std::uint64_t> g_temp_counter{0};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The part after "<target name>." of a temporary's name: "tmp", or
// "<digits>.<digits>.tmp".
bool is_temp_suffix(std::string_view rest) {
  if (rest == "tmp") return true;
  constexpr std::string_view kTmp = ".tmp";
  if (!rest.ends_with(kTmp)) return false;
  rest.remove_suffix(kTmp.size());
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  return all_digits(rest.substr(0, dot)) && all_digits(rest.substr(dot + 1));
}

std::chrono::system_clock::time_point mtime_of(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::expected<void, IoError> atomic_file_write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (w == 0) return std::unexpected(IoError(IoErrorKind::WriteZero));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Writes, flushes and closes `fd`; the descriptor is closed on every path.
std::expected<void, IoError> fill_and_close(int fd, std::span<const std::uint8_t> bytes) {
  auto written = atomic_file_write_all(fd, bytes.data(), bytes.size());
  if (written && ::fsync(fd) != 0) written = std::unexpected(IoError::from_errno(errno));
  // close may report a deferred write error (NFS and the like).
  if (::close(fd) != 0 && written && errno != EINTR)
    written = std::unexpected(IoError::from_errno(errno));
  return written;
}

// Makes the rename durable. Best effort: the new content is already in place,
// so a file system that cannot sync a directory does not turn the write into
// a failure.
void sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::filesystem::path temp_sibling_path(const std::filesystem::path& target) {
  const std::uint64_t n = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  std::string name = target.native();
  name += '.';
  name += std::to_string(::getpid());
  name += '.';
  name += std::to_string(n);
  name += ".tmp";
  return std::filesystem::path(std::move(name));
}

void remove_stale_temp_siblings(const std::filesystem::path& target) {
  const std::string name = target.filename().native();
  if (name.empty() || !is_valid_utf8(name)) return;
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";

  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  const auto now = std::chrono::system_clock::now();
  const std::string prefix = name + '.';
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string entry = it->path().filename().native();
    if (!entry.starts_with(prefix) || !is_valid_utf8(entry)) continue;
    if (!is_temp_suffix(std::string_view(entry).substr(prefix.size()))) continue;
    // The entry itself, not what a symbolic link points at.
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (now - mtime_of(st) > kStaleTempAge) (void)::unlink(it->path().c_str());
  }
}

namespace {

// Creates a fresh temporary sibling of `target` exclusively (never through a
// link) with permission bits `mode`, hands it to `fill` and closes it. On
// failure nothing is left behind.
template <class Fill>
std::expected<std::filesystem::path, IoError> make_temp_sibling(const std::filesystem::path& target, mode_t mode,
                                                                Fill&& fill) {
  // O_EXCL|O_NOFOLLOW: never write through a file or link someone planted
  // under the temporary's name.
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < kMaxTempAttempts && fd < 0; ++attempt) {
    tmp = temp_sibling_path(target);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  if (fd < 0) return std::unexpected(IoError::from_errno(EEXIST));

  auto fail = [&](IoError err) -> std::expected<std::filesystem::path, IoError> {
    (void)::unlink(tmp.c_str());
    return std::unexpected(std::move(err));
  };
  // The umask narrowed the creation mode; the target's own bits are wanted.
  if (::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(IoError::from_errno(err));
  }
  if (auto filled = fill(fd); !filled) return fail(std::move(filled.error()));
  return tmp;
}

// Copies the open file `from` into `fd`, then fsyncs and closes `fd`.
std::expected<void, IoError> copy_and_close(int from, int fd) {
  std::uint8_t buf[kCopyChunk];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(err));
    }
    if (n == 0) break;
    if (auto w = atomic_file_write_all(fd, buf, static_cast<std::size_t>(n)); !w) {
      ::close(fd);
      return w;
    }
  }
  return fill_and_close(fd, {});
}

// Keeps the current target at `backup`: a hard link under a temporary name
// of the backup (a copy where the file system refuses links), then renamed
// over the backup, so an older backup is replaced in one step. Best effort.
void keep_backup(const std::filesystem::path& target, const std::filesystem::path& backup, mode_t mode) {
  const std::filesystem::path link_name = temp_sibling_path(backup);
  if (::link(target.c_str(), link_name.c_str()) != 0) {
    const int from = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) return;
    auto copied = make_temp_sibling(backup, mode, [&](int fd) { return copy_and_close(from, fd); });
    ::close(from);
    if (!copied) return;
    if (::rename(copied->c_str(), backup.c_str()) != 0) (void)::unlink(copied->c_str());
    return;
  }
  if (::rename(link_name.c_str(), backup.c_str()) != 0) (void)::unlink(link_name.c_str());
}

std::expected<void, AtomicWriteError> replace_file(const std::filesystem::path& target,
                                                   std::span<const std::uint8_t> bytes,
                                                   const std::filesystem::path* backup) {
  remove_stale_temp_siblings(target);
  if (backup) remove_stale_temp_siblings(*backup);

  mode_t mode = kNewFileMode;
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (exists) mode = st.st_mode & 0777;

  auto tmp = make_temp_sibling(target, mode, [&](int fd) { return fill_and_close(fd, bytes); });
  if (!tmp) return std::unexpected(AtomicWriteError{AtomicWriteError::Step::Write, {}, std::move(tmp.error())});
  if (backup && exists) keep_backup(target, *backup, mode);
  if (::rename(tmp->c_str(), target.c_str()) != 0) {
    const int err = errno;
    (void)::unlink(tmp->c_str());
    return std::unexpected(AtomicWriteError{AtomicWriteError::Step::Rename, std::move(*tmp), IoError::from_errno(err)});
  }

  std::filesystem::path dir = target.parent_path();
  sync_directory(dir.empty() ? std::filesystem::path(".") : dir);
  return {};
}

std::expected<void, IoError> io_result(std::expected<void, AtomicWriteError> r) {
  if (!r) return std::unexpected(std::move(r.error().error));
  return {};
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target,
                                               std::span<const std::uint8_t> bytes) {
  return io_result(replace_file(target, bytes, nullptr));
}

std::expected<void, AtomicWriteError> write_file_atomic_steps(const std::filesystem::path& target,
                                                              std::span<const std::uint8_t> bytes) {
  return replace_file(target, bytes, nullptr);
}

std::expected<void, IoError> write_file_atomic_with_backup(const std::filesystem::path& target,
                                                           std::string_view bytes,
                                                           const std::filesystem::path& backup) {
  return io_result(replace_file(target, as_bytes(bytes), &backup));
}

std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target,
                                               std::string_view bytes) {
  return write_file_atomic(target, as_bytes(bytes));
}

}  // namespace vesk::common
