// The service log file: one file per UTC day in the service log directory,
// named vesk.YYYY-MM-DD.log, opened for appending (never truncated) and never
// deleted. The day is read from the clock at each write, so the first line
// after UTC midnight opens the next day's file.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "common/log/sink.hpp"

namespace vesk::common::log {

// Mode of directories created for the service log: owner and group only.
inline constexpr unsigned kLogDirectoryMode = 0750;
// Mode of new log files.
inline constexpr unsigned kLogFileMode = 0640;

// create_log_directory creates `dir` and every missing parent with
// kLogDirectoryMode; an existing directory is left as it is.
std::expected<void, std::error_code> create_log_directory(const std::filesystem::path& dir);

// daily_log_file_name: "vesk.2025-03-01.log" for that UTC day.
std::string daily_log_file_name(std::chrono::sys_days day);

class DailyFileWriter final : public LogSink {
 public:
  // open opens (creating when missing) the file of the clock's current day.
  static std::expected<std::unique_ptr<DailyFileWriter>, std::error_code> open(
      std::filesystem::path dir, LogClock clock = system_log_clock());

  ~DailyFileWriter() override;

  // write appends `line` to the file of the current UTC day. When the next
  // day's file cannot be opened the line goes to the previous file, and the
  // switch is tried again at the next line.
  void write(std::string line) override;

 private:
  DailyFileWriter(std::filesystem::path dir, LogClock clock);
  std::error_code open_day(std::chrono::sys_days day);

  std::filesystem::path dir_;
  LogClock clock_;
  std::mutex mutex_;
  int fd_ = -1;
  std::chrono::sys_days day_{};
  bool reported_open_failure_ = false;
};

}  // namespace vesk::common::log
