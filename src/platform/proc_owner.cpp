#include "platform/proc_owner.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::platform {
namespace {

// Longest "/proc/<pid>/exe" target we read; Linux paths stop at PATH_MAX.
constexpr std::size_t kExePathMax = 4096;

struct DirClose {
  void operator()(DIR* d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirClose>;

bool parse_pid(const char* name, int& pid) {
  const char* end = name + std::strlen(name);
  auto [p, ec] = std::from_chars(name, end, pid);
  return ec == std::errc() && p == end && pid > 0;
}

// Opens `path` relative to `at` as a directory stream.
Dir open_dir_at(int at, const char* path) {
  int fd = openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* d = fdopendir(fd);
  if (!d) close(fd);
  return Dir(d);
}

// Whether process `pid` has a descriptor whose link reads `target`.
bool holds_socket(int proc_fd, int pid, std::string_view target) {
  char path[32];
  std::snprintf(path, sizeof path, "%d/fd", pid);
  Dir fds = open_dir_at(proc_fd, path);
  if (!fds) return false;  // gone, or not ours to inspect
  char link[64];
  while (dirent* e = readdir(fds.get())) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = readlinkat(dirfd(fds.get()), e->d_name, link, sizeof link);
    if (n == static_cast<ssize_t>(target.size()) && std::memcmp(link, target.data(), target.size()) == 0)
      return true;
  }
  return false;
}

std::optional<std::string> read_exe(int proc_fd, int pid) {
  char path[32];
  std::snprintf(path, sizeof path, "%d/exe", pid);
  std::string buf(kExePathMax, '\0');
  ssize_t n = readlinkat(proc_fd, path, buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// The pid the kernel gave out last in /proc's pid namespace, or pid_max's
// ceiling when it cannot be read (then the order is plain descending).
int last_created_pid(int proc_fd) {
  int fd = openat(proc_fd, "sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::numeric_limits<int>::max();
  char text[16];
  const ssize_t n = read(fd, text, sizeof text);
  close(fd);
  int pid = 0;
  if (n <= 0 || std::from_chars(text, text + n, pid).ec != std::errc()) return std::numeric_limits<int>::max();
  return pid;
}

}  // namespace

void order_newest_first(std::span<int> pids, int last_pid) {
  std::sort(pids.begin(), pids.end(), std::greater<>());
  // Pids above the last one given out were given out before the counter
  // wrapped at pid_max, so they follow every pid at or below it.
  auto wrapped_end = std::partition_point(pids.begin(), pids.end(), [last_pid](int p) { return p > last_pid; });
  std::rotate(pids.begin(), wrapped_end, pids.end());
}

std::optional<SocketOwner> find_socket_owner(std::uint32_t inode, std::uint32_t uid) {
  int proc_fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return std::nullopt;
  Dir proc(fdopendir(proc_fd));
  if (!proc) {
    close(proc_fd);
    return std::nullopt;
  }

  std::vector<int> pids;
  while (dirent* e = readdir(proc.get())) {
    int pid = 0;
    if (parse_pid(e->d_name, pid)) pids.push_back(pid);
  }
  // A socket being looked up was usually made moments ago, by a process
  // started after most others: newest first finds it after a handful of
  // descriptor tables instead of after every one. The order only speeds the
  // search; a miss still walks everything.
  order_newest_first(pids, last_created_pid(proc_fd));

  char target[48];
  int len = std::snprintf(target, sizeof target, "socket:[%u]", inode);
  std::string_view want(target, static_cast<std::size_t>(len));
  auto owner = [&](int pid) -> std::optional<SocketOwner> {
    auto exe = read_exe(proc_fd, pid);
    if (!exe) return std::nullopt;
    return SocketOwner{pid, lossy_utf8(*exe)};
  };

  // The socket's uid is its creator's, so that user's processes go first;
  // the rest are kept, in the same order, for a socket passed to another
  // user's process. A process's owner is read only when the walk reaches it,
  // so a hit among the newest costs a few reads, not one per process.
  std::vector<int> others;
  for (int pid : pids) {
    char name[16];
    std::snprintf(name, sizeof name, "%d", pid);
    struct stat st;
    if (fstatat(proc_fd, name, &st, 0) != 0) continue;  // gone
    if (st.st_uid != uid) {
      others.push_back(pid);
      continue;
    }
    if (holds_socket(proc_fd, pid, want)) return owner(pid);
  }
  for (int pid : others) {
    if (holds_socket(proc_fd, pid, want)) return owner(pid);
  }
  return std::nullopt;
}

std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Sequence length and the allowed range of the second byte (Unicode
    // Table 3-7), which rules out overlongs, surrogates and > U+10FFFF.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Consume the longest valid prefix; an incomplete one is one U+FFFD.
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k, ++j) {
      unsigned char b = j < n ? s[j] : 0;
      unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (j >= n || b < min || b > max) {
        ok = false;
        break;
      }
    }
    if (ok) out.append(bytes.substr(i, len));
    else out += kReplacement;
    i = j;
  }
  return out;
}

}  // namespace vesk::platform
