// LogCapture: collects the log lines emitted through the logging front end
// while it is alive, for tests that check what a component logs.
//
// The first LogCapture installs a process-wide pipeline (filter "info", lines
// to standard error when no capture is active); each capture switches the
// filter to its own directives and back to "info" when it ends. Captures do
// not nest and must not overlap across threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk::test {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "trace");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines so far, without colour codes, each ending in "\n".
  std::vector<std::string> lines() const;
  // contains: some line holds `text`.
  bool contains(std::string_view text) const;
  // events: the lines without their time stamps and final newline:
  // "LEVEL target: message key=value".
  std::vector<std::string> events() const;
};

}  // namespace vesk::test
