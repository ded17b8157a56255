/*
 * Keeps an error's messages in one vector, outermost first, and renders them as one line or as a
 * multi-line report.
 */
#include "common/context_error.hpp"

#include <utility>

#include <fmt/format.h>

namespace vesk::common {

ContextError::ContextError(std::string message) { chain_.push_back(std::move(message)); }

ContextError ContextError::context(std::string message) && {
  // Inserting at the front makes the new text message() and moves the previous one to causes()[0].
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

ContextError ContextError::context(std::string message) const& {
  // The temporary copy selects the && overload, so this error stays unchanged.
  return ContextError(*this).context(std::move(message));
}

std::string ContextError::chain() const { return fmt::format("{}", fmt::join(chain_, ": ")); }

std::string format_error_report(const ContextError& error) {
  std::string out = fmt::format("Error: {}\n", error.message());
  const auto causes = error.causes();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) return out + fmt::format("    {}\n", causes[0]);
  for (std::size_t i = 0; i < causes.size(); ++i)
    out += fmt::format("    {}: {}\n", i, causes[i]);
  return out;
}

}  // namespace vesk::common
