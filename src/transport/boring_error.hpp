// Rendering of the TLS library's error queue for error texts. Internal to the
// transport module (includes no library header itself, but its callers do).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::transport {

// BoringErrors: the entries of the calling thread's library error queue, taken
// at once (the queue is per thread, and a coroutine may resume elsewhere).
struct BoringErrors {
  std::vector<std::uint32_t> codes;

  // take drains the calling thread's queue.
  static BoringErrors take();
  bool empty() const noexcept { return codes.empty(); }
  // has_reason: some entry has library `lib` and reason `reason`.
  bool has_reason(int lib, int reason) const noexcept;
  // text renders the entries joined by ", "; an empty list gives
  // "unknown library error".
  std::string text() const;
};

// boring_error_text drains the calling thread's library error queue and
// renders it as one text, entries joined by ", ". An empty queue gives
// "unknown library error". Callers clear the queue (ERR_clear_error) before
// the call whose failure they report, so stale entries never leak in.
std::string boring_error_text();

}  // namespace vesk::transport
