// ContextError: an error with a context chain. Each failing step adds a
// message in front and keeps what it wraps as the cause:
//   "failed to initialize service log in /var/log/vesk" <- "Permission denied"
// message() is the outermost message alone; chain() joins all by ": ".
#pragma once

#include <span>
#include <string>
#include <vector>

namespace vesk::common {

class ContextError {
 public:
  explicit ContextError(std::string message);

  // context returns this error wrapped in `message` (the new outermost).
  ContextError context(std::string message) &&;
  ContextError context(std::string message) const&;

  // The outermost message, without its causes.
  const std::string& message() const noexcept { return chain_.front(); }
  // The wrapped messages, outermost cause first.
  std::span<const std::string> causes() const noexcept {
    return std::span(chain_).subspan(1);
  }
  // Every message joined by ": ".
  std::string chain() const;

 private:
  std::vector<std::string> chain_;  // outermost first; never empty
};

// format_error_report is the program's report of a failure on standard
// error: "Error: " and the message; with causes, a blank line, "Caused by:"
// and each cause on its own indented line, numbered from 0 when there is more
// than one. Ends with a newline.
std::string format_error_report(const ContextError& error);

}  // namespace vesk::common
