/*
 * Appends log lines to a file chosen by the UTC day. open hands out a writer only after its first
 * file is open, so write starts with a usable descriptor; each write compares the clock's day with
 * day_ and has open_day switch files when they differ. mutex_ is held through both the switch and
 * the output, which keeps fd_ and day_ in step and lines from different threads apart.
 */
#include "common/log/daily_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vesk::common::log {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

void daily_file_write_all(int fd, std::string_view data) {
  // The system call may take only part of the data, so the loop goes on with the rest. An
  // interrupted call is repeated; any other error gives up the remainder without telling the
  // caller.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::expected<void, std::error_code> create_log_directory(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // Iterating "/var/log/" yields "/", "var", "log" and an empty last part; the root and the
    // empty part need no mkdir.
    if (part.empty() || part == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), kLogDirectoryMode) == 0) continue;
    // Saved before stat, which can overwrite errno.
    const std::error_code err = last_error();
    struct stat st {};
    // EEXIST is also what a plain file gives, hence the type check. stat follows symbolic links,
    // so a link to a directory is accepted.
    if (err.value() == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      continue;
    return std::unexpected(err.value() == EEXIST
                               ? std::make_error_code(std::errc::not_a_directory)
                               : err);
  }
  return {};
}

std::string daily_log_file_name(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd{day};
  return fmt::format("vesk.{:04}-{:02}-{:02}.log", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

DailyFileWriter::DailyFileWriter(std::filesystem::path dir, LogClock clock)
    : dir_(std::move(dir)), clock_(std::move(clock)) {}

DailyFileWriter::~DailyFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::unique_ptr<DailyFileWriter>, std::error_code> DailyFileWriter::open(
    std::filesystem::path dir, LogClock clock) {
  std::unique_ptr<DailyFileWriter> w(new DailyFileWriter(std::move(dir), std::move(clock)));
  if (auto err = w->open_day(std::chrono::floor<std::chrono::days>(w->clock_())))
    return std::unexpected(err);
  return w;
}

std::error_code DailyFileWriter::open_day(std::chrono::sys_days day) {
  const auto path = dir_ / daily_log_file_name(day);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                        kLogFileMode);
  // The old descriptor is closed only once the new one is open. After a failure fd_ and day_ still
  // describe the previous file, so the next write sees the day differ and tries again.
  if (fd < 0) return last_error();
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  day_ = day;
  return {};
}

void DailyFileWriter::write(std::string line) {
  const auto day = std::chrono::floor<std::chrono::days>(clock_());
  std::lock_guard lock(mutex_);
  if (day != day_) {
    // A run of failures is reported once; the next successful switch clears the flag.
    if (auto err = open_day(day); err && !reported_open_failure_) {
      // The only place left to say so; lines keep going to the old file.
      reported_open_failure_ = true;
      const auto msg = fmt::format("failed to open log file {}: {}\n",
                                   (dir_ / daily_log_file_name(day)).string(), err.message());
      daily_file_write_all(STDERR_FILENO, msg);
    } else if (!err) {
      reported_open_failure_ = false;
    }
  }
  daily_file_write_all(fd_, line);
}

}  // namespace vesk::common::log
